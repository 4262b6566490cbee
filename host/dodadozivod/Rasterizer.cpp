// Rasterisation: assembly, clipping, setup, the pixel program and the
// per-pixel operations (Rasterizer.h gives the conventions).
#include "host/dodadozivod/Rasterizer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>

namespace dv {
namespace {

using namespace zel::gpu;

// Primitive codes drawPrimitives accepts. A code without a constant here, such as 2, is refused
// there before any vertex is shaded.
constexpr int MODE_POINTS = 0;
constexpr int MODE_LINES = 1;
constexpr int MODE_LINE_STRIP = 3;
constexpr int MODE_TRIANGLES = 4;
constexpr int MODE_TRIANGLE_STRIP = 5;
constexpr int MODE_TRIANGLE_FAN = 6;

// Bits of the context's enables word, tested one by one with &, so several can be on at once.
constexpr DWORD ENABLE_BLEND = 1;
constexpr DWORD ENABLE_CULL = 2;
constexpr DWORD ENABLE_DEPTH_TEST = 4;
constexpr DWORD ENABLE_POLYGON_OFFSET = 16;
constexpr DWORD ENABLE_STENCIL = 256;
constexpr DWORD ENABLE_ALPHA_TEST = 0x4000;
constexpr DWORD ENABLE_LAST_PIXEL = 0x8000;

// Export numbers looked up in a finished pixel program run. A run without the first gives colour
// zero, and one without the second keeps the interpolated depth.
constexpr uint32_t PIXEL_BINARY_COLOUR_EXPORT = 0;
constexpr uint32_t DEPTH_EXPORT = 61;

// Smallest w that clipping lets through, which bounds 1 / w at about 1e6 and keeps the perspective
// divide away from zero.
constexpr double NEAR_W = 1e-6;
// x and y are clipped at 1024 times w, not at w. Triangles that stick out of the viewport by less
// stay whole, and the pixel bounds cut off the excess.
constexpr double GUARD_BAND = 1024.0;
// Window coordinates are integers in sixteenths of a pixel, so 1.5 pixels is 24. Integer edge
// tests are exact, which the fill rule for shared edges depends on.
constexpr int SUBPIXEL_BITS = 4;
constexpr int64_t SUBPIXELS = int64_t{1} << SUBPIXEL_BITS;
// The largest window coordinate, in pixels, a triangle may have: 2^28
// subpixels, so an edge product stays below 2^58 and a polygon's area sum
// (a few such products for each of its at most nine vertices) below 2^63.
constexpr double MAX_WINDOW_PIXELS = double(int64_t{1} << 28) / double(SUBPIXELS);

float clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }  // NaN -> 0

// Channel masks of the colour and depth formats, surfaces and textures.
struct Channels {
    // Zero marks a format that has no entry; callers test this before they touch pixel memory.
    int bytes = 0;
    // A zero mask means the format lacks that channel: it is skipped on packing and read as a
    // caller-chosen value.
    DWORD mask[4] = {};  // red, green, blue, alpha
    DWORD depth = 0;
    DWORD stencil = 0;
};

// Gives the bit layout of a surface format. A nonzero depth mask is what tells depth formats from
// colour formats, and DV_FORMAT_D24S8 keeps its stencil in the low 8 bits, which
// passesDepthStencil relies on when it uses the stencil mask unshifted.
Channels surfaceChannels(DWORD format) {
    switch (format) {
        case DV_FORMAT_RGB565: return {2, {0xF800, 0x7E0, 0x1F, 0}, 0};
        case DV_FORMAT_RGBA4444: return {2, {0xF000, 0xF00, 0xF0, 0xF}, 0};
        case DV_FORMAT_RGBA5551: return {2, {0xF800, 0x7C0, 0x3E, 0x1}, 0};
        case DV_FORMAT_ARGB8888: return {4, {0xFF0000, 0xFF00, 0xFF, 0xFF000000u}, 0};
        case DV_FORMAT_D16: return {2, {}, 0xFFFF};
        case DV_FORMAT_D24X8: return {4, {}, 0xFFFFFF00u};
        case DV_FORMAT_D24S8: return {4, {}, 0xFFFFFF00u, 0xFF};
        default: return {};
    }
}

// Texture formats have codes of their own and are mapped to the surface format of the same layout.
// Any other code yields zero bytes, which makes Sampler::readable reject the level.
Channels textureChannels(int format) {
    switch (format) {
        case DV_TEXFORMAT_RGB565: return surfaceChannels(DV_FORMAT_RGB565);
        case DV_TEXFORMAT_RGBA4444: return surfaceChannels(DV_FORMAT_RGBA4444);
        case DV_TEXFORMAT_RGBA5551: return surfaceChannels(DV_FORMAT_RGBA5551);
        case DV_TEXFORMAT_ARGB8888: return surfaceChannels(DV_FORMAT_ARGB8888);
        default: return {};
    }
}

// Reads a 2-byte or, for any other size, a 4-byte word through memcpy, so the address needs no
// alignment. Two-byte values are widened with zeros.
DWORD loadWord(const BYTE* p, int bytes) {
    if (bytes == 2) {
        WORD v;
        std::memcpy(&v, p, 2);
        return v;
    }
    DWORD v;
    std::memcpy(&v, p, 4);
    return v;
}

// Scales a channel to 0-1 by its own maximum: with mask 0xF800 a pixel of 0x8000 gives 16 / 31,
// about 0.516. The zero mask has to return first because __builtin_ctz(0) is undefined.
float unpackChannel(DWORD pixel, DWORD mask, float missing) {
    if (!mask) return missing;
    const int shift = __builtin_ctz(mask);
    return float((pixel & mask) >> shift) / float(mask >> shift);
}

// Inverse of unpackChannel, clamped and rounded to the nearest step: 0.5 in mask 0x7E0 is 31.5 of
// 63, rounded to 32 and shifted to 0x400. The result has no bits outside the mask, so channels can
// be combined with OR.
DWORD packChannel(float value, DWORD mask) {
    if (!mask) return 0;
    const int shift = __builtin_ctz(mask);
    const DWORD max = mask >> shift;
    return DWORD(std::lround(double(clamp01(value)) * max)) << shift;
}

// Shared by the alpha, stencil and depth tests. The order of the operands matters: the new value,
// or the stencil reference, is on the left and the stored one on the right. Codes outside 0-6
// pass.
bool compare(int func, uint32_t incoming, uint32_t stored) {
    switch (func) {
        case 0: return false;
        case 1: return incoming < stored;
        case 2: return incoming == stored;
        case 3: return incoming <= stored;
        case 4: return incoming > stored;
        case 5: return incoming != stored;
        case 6: return incoming >= stored;
        default: return true;
    }
}

// A stencil operation on the stored value (within `max`, the stencil mask).
DWORD stencilOperation(int op, DWORD stored, DWORD ref, DWORD max) {
    switch (op) {
        case 1: return 0;
        case 2: return ref & max;
        // Codes 3 and 4 stop at the ends of the range, while 6 and 7 wrap: with max 255, a stored
        // 255 stays 255 under code 3 and becomes 0 under code 6.
        case 3: return stored < max ? stored + 1 : max;
        case 4: return stored > 0 ? stored - 1 : 0;
        case 5: return ~stored & max;
        case 6: return (stored + 1) & max;
        // The subtraction is unsigned, so 0 - 1 masked with 255 gives 255.
        case 7: return (stored - 1) & max;
        default: return stored;  // 0 keep, and codes no operation has
    }
}

// drawPrimitives refuses a blending draw whose factors fail this test. The codes must match the
// cases of factorOf, whose default would turn an unlisted factor into zero.
bool knownFactor(int f) { return f == 0 || f == 1 || (f >= 4 && f <= 11) || f == 16; }
// Keeps to the codes blendChannel has; there an unknown equation would fall into plain addition,
// the same as code 0.
bool knownEquation(int e) { return e >= 0 && e <= 4; }

// Weight for channel c. Codes 4, 5, 8 and 9 use the channel's own value, whereas 6, 7, 10 and 11
// use alpha for all four channels.
float factorOf(int f, int c, const float src[4], const float dst[4]) {
    switch (f) {
        case 0: return 0.0f;
        case 1: return 1.0f;
        case 4: return src[c];
        case 5: return 1.0f - src[c];
        case 6: return src[3];
        case 7: return 1.0f - src[3];
        case 8: return dst[c];
        case 9: return 1.0f - dst[c];
        case 10: return dst[3];
        case 11: return 1.0f - dst[3];
        // Limits the source to the room left in the destination alpha: source alpha 0.8 over
        // destination alpha 0.5 gives 0.5. The alpha channel itself is weighted 1.
        case 16: return c == 3 ? 1.0f : std::min(src[3], 1.0f - dst[3]);
        default: return 0.0f;
    }
}

// Minimum and maximum ignore both factors. Sums and differences may leave 0-1, for example 0.2 -
// 0.5 = -0.3; packChannel clamps them when the pixel is packed.
float blendChannel(int equation, float s, float d, float sf, float df) {
    switch (equation) {
        case 1: return s * sf - d * df;
        case 2: return std::min(s, d);
        case 3: return std::max(s, d);
        case 4: return d * df - s * sf;
        default: return s * sf + d * df;
    }
}

// Texture sampling for the pixel program, with the level of detail found
// from the coordinates the same fetch had at the neighbouring pixels.
class Sampler final : public TextureSampler {
public:
    // What a run of the pixel program does with its fetches: sample
    // (level of detail from the recorded neighbours when there are any), or
    // record their coordinates as the neighbour right of or below the pixel.
    enum class Pass { SAMPLE, RECORD_RIGHT, RECORD_BELOW };

    // Checks the bound slots and decides whether the draw needs neighbour runs. A slot with no
    // levels is passed over here and refused only if the program fetches from it; a slot with a
    // bad level keeps the message for its first one. The setup is held by reference and must
    // outlive the sampler.
    explicit Sampler(const DrawSetup& setup) : setup_(setup) {
        for (int slot = 0; slot < MAX_SAMPLER_STAGES; ++slot) {
            const SamplerBinding& binding = setup.samplers[slot];
            if (binding.levelCount == 0) continue;
            // The levels are checked once a draw, not at every fetch.
            for (int i = 0; i < binding.levelCount && unreadable_[slot].empty(); ++i)
                if (!readable(*binding.levels[i]))
                    unreadable_[slot] = "texture of sampler " + std::to_string(slot) +
                                        " has no readable level " + std::to_string(i);
            const int* states = binding.states;
            const bool mipmapped = binding.levelCount > 1 && mipFilter(states) != MIP_NONE;
            // With a single usable level and equal filters for shrinking and enlarging, the level
            // of detail cannot change the result, so the two extra program runs per pixel can be
            // left out.
            if (mipmapped || linear(states, 0) != linear(states, 1)) needsDetail_ = true;
        }
    }

    // Whether the draw needs the neighbour runs.
    bool needsDetail() const { return needsDetail_; }

    // Starts a run of the pixel program.
    void begin(Pass pass) {
        pass_ = pass;
        // Fetches are numbered from zero in each run, and a fetch is paired with the neighbours'
        // fetch of the same number. Without the reset the pairs would drift apart.
        fetch_ = 0;
        // Only the list about to be refilled is emptied. A SAMPLE run clears neither, since it
        // reads what the two recording runs left.
        if (pass == Pass::RECORD_RIGHT) right_.clear();
        if (pass == Pass::RECORD_BELOW) below_.clear();
    }

    // Serves one fetch and writes four floats as raw words. Depending on the pass it records the
    // coordinates or filters the texture; false means the fetch was refused and error() says why.
    bool sample(const TextureFetchRequest& request, const uint32_t coordinates[3],
                uint32_t result[4]) override {
        const uint32_t slot = request.samplerSlot;
        // An out-of-range slot becomes a null binding instead of an index past the end of the
        // array.
        const SamplerBinding* binding =
            slot < uint32_t(MAX_SAMPLER_STAGES) ? &setup_.samplers[slot] : nullptr;
        if (!binding || binding->levelCount == 0)
            return refuse("no texture for sampler " + std::to_string(slot));
        if (!unreadable_[slot].empty()) return refuse(unreadable_[slot]);
        const host::DvTextureLevel& base = *binding->levels[0];
        // Level-0 texel coordinates of this fetch.
        const Point at{texelCoordinate(coordinates[0], base.width, request.unnormalised),
                       texelCoordinate(coordinates[1], base.height, request.unnormalised)};
        const std::size_t index = fetch_++;
        if (pass_ != Pass::SAMPLE) {
            (pass_ == Pass::RECORD_RIGHT ? right_ : below_).push_back(at);
            // A recording run still gets real texels, because a later fetch may compute its
            // coordinates from this one. Level 0 without filtering serves for that.
            filtered(*binding, 0, false, at, result);
            return true;
        }
        const int* states = binding->states;
        const double detail = levelOfDetail(index, at) + bias(states);
        // Zero or less means the texture is enlarged or shown one to one: level 0 with filter
        // state 0. Above zero it is shrunk, and filter state 1 and the mip filter take over.
        if (!(detail > 0.0)) {
            filtered(*binding, 0, linear(states, 0), at, result);
            return true;
        }
        const bool bilinear = linear(states, 1);
        const int last = binding->levelCount - 1;
        switch (mipFilter(states)) {
            case MIP_NONE: filtered(*binding, 0, bilinear, at, result); break;
            case MIP_LINEAR: {
                // Blends two neighbouring levels: a detail of 2.25 takes levels 2 and 3 and moves
                // a quarter of the way from one to the other. Beyond the last level both indices
                // equal last, so the blend leaves that level's value unchanged.
                const double whole = std::floor(detail);
                const int first = int(std::min<double>(whole, last));
                const int second = std::min(first + 1, last);
                const float fraction = float(detail - whole);
                uint32_t a[4], b[4];
                filtered(*binding, first, bilinear, at, a);
                filtered(*binding, second, bilinear, at, b);
                for (int c = 0; c < 4; ++c)
                    result[c] = wordOf(floatOf(a[c]) + (floatOf(b[c]) - floatOf(a[c])) * fraction);
                break;
            }
            default:
                // Nearest level: 1.4 picks level 1 and 1.5 picks level 2. The limit is applied
                // while the value is still a double, before the conversion to int.
                filtered(*binding, int(std::min<double>(std::floor(detail + 0.5), last)), bilinear,
                         at, result);
                break;
        }
        return true;
    }

    const std::string& error() const { return error_; }

private:
    // Values of sampler state 2. The switch in sample treats codes other than 1 and 2 as
    // MIP_POINT.
    static constexpr int MIP_POINT = 0, MIP_LINEAR = 1, MIP_NONE = 2;

    struct Point {
        double u, v;
    };

    // A binding without states counts as point mip selection; the other helpers then give no
    // bilinear filter, no bias and address mode 0, which wraps.
    static int mipFilter(const int* states) { return states ? states[2] : MIP_POINT; }
    // Minification (which = 1) or magnification (0) filter: bilinear?
    static bool linear(const int* states, int which) {
        // Either of two states can ask for bilinear filtering: 0 or 8 for magnification, 1 or 9
        // for minification.
        return states && (states[which] == 1 || states[which + 8] == 1);
    }
    // State 6: ten-bit two's complement in 1/32 units.
    static double bias(const int* states) {
        if (!states) return 0.0;
        const int bits = states[6] & 0x3FF;
        // Undoes the two's complement: 0x3F0 is 1008 - 1024 = -16, a bias of -0.5 levels, while
        // 0x20 is +1.
        return double(bits >= 0x200 ? bits - 0x400 : bits) / 32.0;
    }

    // The checks that fetch depends on, as it does not test the pixel buffer's size itself.
    // Positive sizes also keep address and filtered from dividing by zero, and the product is
    // formed in size_t so that large sizes do not overflow int.
    static bool readable(const host::DvTextureLevel& level) {
        const Channels channels = textureChannels(level.format);
        return level.loaded && channels.bytes && level.width > 0 && level.height > 0 &&
               level.pixels.size() >= std::size_t(level.width) * std::size_t(level.height) *
                                          std::size_t(channels.bytes);
    }

    // The level of detail of fetch `index` at `at`, from the coordinates
    // the neighbours recorded for the same fetch (0 without them).
    double levelOfDetail(std::size_t index, Point at) const {
        // A list is too short when no neighbour was run, as for points and lines, or when the
        // neighbour made fewer fetches. Level 0, moved only by the bias, is then used.
        if (index >= right_.size() || index >= below_.size()) return 0.0;
        const double dxu = right_[index].u - at.u, dxv = right_[index].v - at.v;
        const double dyu = below_[index].u - at.u, dyv = below_[index].v - at.v;
        // The longer of the two steps, in level-0 texels per pixel, sets the level: a step of 4
        // texels gives log2(4) = 2.
        const double rho = std::max(std::hypot(dxu, dxv), std::hypot(dyu, dyv));
        if (!std::isfinite(rho)) return 0.0;
        // Equal coordinates would give minus infinity, which no bias could raise. With -1 the
        // fetch counts as enlarged unless the bias is above 1.
        return rho > 0.0 ? std::log2(rho) : -1.0;
    }

    // Keeps the first message only and returns false, so a caller can refuse and return in one
    // statement.
    bool refuse(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    // Level-0 texel coordinate, kept far from integer overflow.
    static double texelCoordinate(uint32_t word, int size, bool unnormalised) {
        double t = floatOf(word);
        // Must come before the clamp, which would let a NaN through and leave the later conversion
        // to an integer undefined.
        if (!std::isfinite(t)) t = 0.0;
        // Normalised coordinates are scaled to texels: 0.25 on a texture 256 wide becomes 64.
        // Unnormalised ones already count texels.
        if (!unnormalised) t *= size;
        return std::clamp(t, -1e9, 1e9);
    }

    // Level `level` sampled at level-0 texel coordinates `at`.
    static void filtered(const SamplerBinding& binding, int level, bool bilinear, Point at,
                         uint32_t result[4]) {
        const host::DvTextureLevel& base = *binding.levels[0];
        const host::DvTextureLevel& image = *binding.levels[level];
        const Channels channels = textureChannels(image.format);
        const int* states = binding.states;
        const int modeU = states ? states[3] : 0, modeV = states ? states[4] : 0;
        // Rescales by the real sizes of the two levels, not by a power of two: u = 64 on a base
        // 256 wide becomes 8 on a level 32 wide.
        const double u = at.u * image.width / base.width;
        const double v = at.v * image.height / base.height;
        float texel[4];
        if (!bilinear) {
            fetch(image, channels, int64_t(std::floor(u)), int64_t(std::floor(v)), modeU, modeV,
                  texel);
        } else {
            // Texel centres lie at half coordinates, hence the shift. For u = 2.25, x is 1.75, so
            // texels 1 and 2 are mixed with 0.75 of the weight on texel 2.
            const double x = u - 0.5, y = v - 0.5;
            const int64_t x0 = int64_t(std::floor(x)), y0 = int64_t(std::floor(y));
            const float fx = float(x - std::floor(x)), fy = float(y - std::floor(y));
            float t00[4], t10[4], t01[4], t11[4];
            // Each of the four texels goes through the address mode by itself, so filtering at an
            // edge mixes with the wrapped, mirrored or border texel.
            fetch(image, channels, x0, y0, modeU, modeV, t00);
            fetch(image, channels, x0 + 1, y0, modeU, modeV, t10);
            fetch(image, channels, x0, y0 + 1, modeU, modeV, t01);
            fetch(image, channels, x0 + 1, y0 + 1, modeU, modeV, t11);
            for (int c = 0; c < 4; ++c) {
                const float top = t00[c] + (t10[c] - t00[c]) * fx;
                const float bottom = t01[c] + (t11[c] - t01[c]) * fx;
                texel[c] = top + (bottom - top) * fy;
            }
        }
        for (int c = 0; c < 4; ++c) result[c] = wordOf(texel[c]);
    }

    // The texel index an address mode gives, or -1 for the border.
    static int64_t address(int64_t i, int64_t size, int mode) {
        switch (mode) {
            case 2: {  // mirror
                // The remainder is made non-negative over a period of two sizes. With size 4,
                // index 5 maps to 2 and index -1 maps to 0.
                const int64_t m = ((i % (2 * size)) + 2 * size) % (2 * size);
                return m < size ? m : 2 * size - 1 - m;
            }
            case 3: return std::clamp<int64_t>(i, 0, size - 1);
            // No clamping here: an index off the image becomes -1, which fetch turns into the
            // border.
            case 4: return i < 0 || i >= size ? -1 : i;
            // Mirrors once about zero and then clamps: with size 4, index -1 gives 0 and -5 gives
            // 3.
            case 5: return std::clamp<int64_t>(i < 0 ? -i - 1 : i, 0, size - 1);
            // C++ remainders keep the sign of the dividend, so the size is added and the remainder
            // taken again: index -1 of 4 gives 3.
            default: return ((i % size) + size) % size;  // wrap
        }
    }

    static void fetch(const host::DvTextureLevel& level, const Channels& channels, int64_t x,
                      int64_t y, int modeU, int modeV, float out[4]) {
        const int64_t tx = address(x, level.width, modeU);
        const int64_t ty = address(y, level.height, modeV);
        // The border is zero in all four channels, alpha included, unlike a real texel, whose
        // absent channels read as 1.
        if (tx < 0 || ty < 0) {
            std::fill(out, out + 4, 0.0f);
            return;
        }
        // Texture rows are tightly packed, with no pitch as surfaces have. The product is in
        // size_t, and readable has already checked that the buffer covers it.
        const BYTE* p =
            level.pixels.data() + (std::size_t(ty) * std::size_t(level.width) + std::size_t(tx)) *
                                      std::size_t(channels.bytes);
        const DWORD pixel = loadWord(p, channels.bytes);
        for (int c = 0; c < 4; ++c) out[c] = unpackChannel(pixel, channels.mask[c], 1.0f);
    }

    const DrawSetup& setup_;
    std::array<std::string, MAX_SAMPLER_STAGES> unreadable_;  // why a slot cannot be sampled
    bool needsDetail_ = false;
    Pass pass_ = Pass::SAMPLE;
    std::size_t fetch_ = 0;
    // Coordinates from the latest recording runs, indexed by fetch number. They belong to one
    // pixel and are overwritten for the next one that records.
    std::vector<Point> right_, below_;
    std::string error_;
};

// A vertex in clip space with its parameters.
struct ClipVertex {
    // Doubles, although the shaded vertices hold floats, to limit the rounding added by repeated
    // clipping.
    double position[4];
    float parameters[MAX_PARAMETER_SLOTS][4];
};

// Interpolates position and parameters alike. It is applied before the divide by w, where
// parameters vary linearly, so a clipped vertex needs no perspective correction.
ClipVertex lerp(const ClipVertex& a, const ClipVertex& b, double t) {
    ClipVertex v;
    for (int c = 0; c < 4; ++c) v.position[c] = a.position[c] + (b.position[c] - a.position[c]) * t;
    for (uint32_t s = 0; s < MAX_PARAMETER_SLOTS; ++s)
        for (int c = 0; c < 4; ++c)
            v.parameters[s][c] =
                float(a.parameters[s][c] + (double(b.parameters[s][c]) - a.parameters[s][c]) * t);
    return v;
}

// Distance of a vertex to clip plane k (inside: >= 0).
double planeDistance(const ClipVertex& v, int k) {
    const double x = v.position[0], y = v.position[1], w = v.position[3];
    switch (k) {
        // Only w and the guard band are clipped here. Depth has no plane: shadePixel drops pixels
        // whose z / w falls outside 0-1.
        case 0: return w - NEAR_W;
        case 1: return GUARD_BAND * w - x;
        case 2: return GUARD_BAND * w + x;
        case 3: return GUARD_BAND * w - y;
        default: return GUARD_BAND * w + y;
    }
}

// Clips a convex polygon against the five planes in turn, feeding each result to the next. Plane 0
// comes first, so the guard-band planes work on vertices in front of the viewer. An empty result
// means nothing was inside.
std::vector<ClipVertex> clipPolygon(std::vector<ClipVertex> polygon) {
    for (int k = 0; k < 5 && !polygon.empty(); ++k) {
        std::vector<ClipVertex> out;
        for (std::size_t i = 0; i < polygon.size(); ++i) {
            const ClipVertex& a = polygon[i];
            const ClipVertex& b = polygon[(i + 1) % polygon.size()];
            const double da = planeDistance(a, k), db = planeDistance(b, k);
            if (da >= 0) out.push_back(a);
            // An edge that crosses the plane adds its crossing point: distances 3 and -1 give t =
            // 0.75. The signs differ here, so the divisor cannot be zero.
            if ((da >= 0) != (db >= 0)) out.push_back(lerp(a, b, da / (da - db)));
        }
        polygon = std::move(out);
    }
    return polygon;
}

// A vertex in window coordinates.
struct WindowVertex {
    int64_t x, y;  // 1/16 pixel
    double z;      // z / w
    // Kept beside the coordinates because interpolate weights parameters by it to correct for
    // perspective.
    double inverseW;
    float parameters[MAX_PARAMETER_SLOTS][4];
};

// Left and top are inside, right and bottom are one past the end.
struct Rect {
    int left, top, right, bottom;
    bool empty() const { return left >= right || top >= bottom; }
};

// Narrows a by a rectangle given as position and size. The far corner is computed in 64 bits
// because position plus size can exceed int. Rectangles that do not overlap give one with crossed
// sides, which empty() reports.
Rect intersect(Rect a, int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return {0, 0, 0, 0};
    const int64_t right = int64_t(x) + w, bottom = int64_t(y) + h;
    a.left = std::max(a.left, x);
    a.top = std::max(a.top, y);
    a.right = int(std::min<int64_t>(a.right, right));
    a.bottom = int(std::min<int64_t>(a.bottom, bottom));
    return a;
}

// The word one store replaced. The same address can appear several times, once per write, so
// entries have to be put back from the newest to the oldest.
struct Undo {
    BYTE* address;
    DWORD old;
    int bytes;
};

// Draws points and lines as well as triangles. The constructor fixes the surfaces and pixel bounds
// for the whole draw; draw, drawPoint and drawLine then set the state of one primitive (masks,
// flat parameters, facing, depth offset) and hand covered pixels to shadePixel with three weights.
// Writes are logged as they happen so that the caller can undo them. The setup's info, the
// program, sampler and outcome are held by reference and must outlive it.
class TriangleDrawer {
public:
    TriangleDrawer(const DrawSetup& setup, const MicrocodeInterpreter& pixelProgram,
                   Sampler& sampler, DrawOutcome& outcome)
        : info_(*setup.info), program_(pixelProgram), sampler_(sampler), outcome_(outcome) {
        color_ = setup.color ? surfaceChannels(setup.color->format) : Channels{};
        depth_ = setup.depth ? surfaceChannels(setup.depth->format) : Channels{};
        // A colour surface with an unknown or a depth format is treated as absent, and the draw
        // goes on without colour output.
        if (!color_.bytes || color_.depth)
            colorSurface_ = nullptr;
        else
            colorSurface_ = setup.color;
        depthSurface_ = depth_.depth ? setup.depth : nullptr;
        // Implies a depth surface with stencil bits; passesDepthStencil dereferences the surface
        // on the strength of this flag alone.
        stencilOn_ = (info_.enables & ENABLE_STENCIL) && depthSurface_ && depth_.stencil;
        // Starting at zero excludes negative pixels even if the viewport reaches there.
        Rect r{0, 0, 1 << 30, 1 << 30};
        r = intersect(r, info_.viewport[0], info_.viewport[1], info_.viewport[2],
                      info_.viewport[3]);
        if (info_.scissorEnable)
            r = intersect(r, info_.scissor[0], info_.scissor[1], info_.scissor[2],
                          info_.scissor[3]);
        if (colorSurface_)
            r = intersect(r, 0, 0, int(colorSurface_->width), int(colorSurface_->height));
        // The bounds lie inside both surfaces when there are two. pixelAddress has no range check,
        // so this intersection is what keeps pixel writes within their width and height.
        if (depthSurface_)
            r = intersect(r, 0, 0, int(depthSurface_->width), int(depthSurface_->height));
        // Without any surface no pixel is shaded, though primitives are still counted as drawn.
        if (!colorSurface_ && !depthSurface_) r = {0, 0, 0, 0};
        bounds_ = r;
        // Distance from a pixel's corner to its sample point in subpixels: 0 when samples lie on
        // the corner, otherwise 8, the pixel's centre.
        sampleOffset_ = info_.pixelCenter == 1 ? 0 : SUBPIXELS / 2;
    }

    // Draws one assembled triangle; `provoking` is 0-2. False on a failure.
    bool draw(const ShadedVertex* const v[3], int provoking) {
        // A slot is flat where its shade mode bit is clear: a mask of 0xFFFE makes only slot 0
        // flat. If no mask was set, all slots are interpolated.
        flatMask_ = info_.shadeModeMaskSet ? ~info_.shadeModeMask & 0xFFFFu : 0;
        usedMask_ = v[0]->parameterMask | v[1]->parameterMask | v[2]->parameterMask;
        // Copied before clipping, which may remove the provoking vertex. It is also taken before
        // wrapping, so flat parameters keep their submitted values.
        std::memcpy(flat_, v[provoking]->parameters, sizeof flat_);
        std::vector<ClipVertex> polygon(3);
        for (int i = 0; i < 3; ++i) {
            for (int c = 0; c < 4; ++c) polygon[i].position[c] = v[i]->position[c];
            std::memcpy(polygon[i].parameters, v[i]->parameters, sizeof polygon[i].parameters);
        }
        // Has to precede clipping, because new vertices are interpolated between the wrapped
        // parameters.
        wrapCylindrical(polygon.data(), 3);
        polygon = clipPolygon(std::move(polygon));
        // A triangle with nothing left is a success. False is kept for failures, which make the
        // caller undo the whole draw.
        if (polygon.size() < 3) return true;

        std::vector<WindowVertex> window(polygon.size());
        const double vx = info_.viewport[0], vy = info_.viewport[1];
        const double vw = info_.viewport[2], vh = info_.viewport[3];
        for (std::size_t i = 0; i < polygon.size(); ++i) {
            const ClipVertex& c = polygon[i];
            WindowVertex& w = window[i];
            w.inverseW = 1.0 / c.position[3];
            const double sx = vx + (c.position[0] * w.inverseW + 1.0) * vw * 0.5;
            // Window y grows downwards, so y is flipped: y / w = 1 lands on the top edge of the
            // viewport and -1 on the bottom.
            const double sy = vy + (1.0 - c.position[1] * w.inverseW) * vh * 0.5;
            // A position that is not a number, or that lies so far out that
            // the edge and area products of its subpixel coordinates would
            // not fit 64 bits (only a viewport near the ends of the integer
            // range puts one there), cannot be placed: the triangle is
            // dropped.
            if (!(std::fabs(sx) <= MAX_WINDOW_PIXELS && std::fabs(sy) <= MAX_WINDOW_PIXELS))
                return true;
            w.x = std::llround(sx * SUBPIXELS);
            w.y = std::llround(sy * SUBPIXELS);
            w.z = c.position[2] * w.inverseW;
            for (uint32_t s = 0; s < MAX_PARAMETER_SLOTS; ++s)
                for (int k = 0; k < 4; ++k) w.parameters[s][k] = c.parameters[s][k];
        }
        // Facing from the whole polygon's signed area (positive: clockwise on screen).
        int64_t area = 0;
        for (std::size_t i = 0; i < window.size(); ++i) {
            const WindowVertex& a = window[i];
            const WindowVertex& b = window[(i + 1) % window.size()];
            area += a.x * b.y - b.x * a.y;
        }
        // A polygon that collapses to zero area in subpixels has no facing and is dropped.
        if (area == 0) return true;
        const bool clockwise = area > 0;
        const bool front = info_.frontFace == 1 ? clockwise : !clockwise;
        if (info_.enables & ENABLE_CULL) {
            // Cull mode 2 drops both facings, 0 drops front faces and any other value drops back
            // faces.
            if (info_.cullFace == 2) return true;
            if (info_.cullFace == 0 && front) return true;
            if (info_.cullFace != 0 && !front) return true;
        }
        front_ = front;
        // Clipping leaves a convex polygon, so a fan from vertex 0 covers it: five vertices give
        // three triangles. All of them share the facing found above.
        for (std::size_t k = 1; k + 1 < window.size(); ++k)
            if (!drawWindowTriangle(window[0], window[k], window[k + 1])) return false;
        return true;
    }

    // Draws one point: a square of the point size centred on the vertex,
    // covering the pixels whose sample points lie inside it (left and top
    // sides included). The vertex must lie inside the clip volume.
    bool drawPoint(const ShadedVertex& vertex) {
        flatMask_ = 0;
        usedMask_ = vertex.parameterMask;
        front_ = true;
        depthOffset_ = 0.0;
        const double x = vertex.position[0], y = vertex.position[1], z = vertex.position[2];
        const double w = vertex.position[3];
        // A point whose centre is outside the clip volume vanishes whole, however large it is. The
        // conditions are negated so that a NaN also drops it.
        if (!(w >= NEAR_W) || !(std::fabs(x) <= w) || !(std::fabs(y) <= w) || !(z >= 0.0) ||
            !(z <= w))
            return true;
        WindowVertex p;
        if (!toWindow(vertex.position, vertex.parameters, p)) return true;
        // Points and lines are counted in the same field as triangles.
        ++outcome_.trianglesDrawn;
        const double half = double(info_.pointSize) * 0.5 * SUBPIXELS;
        if (!(half > 0.0) || bounds_.empty()) return true;
        // One vertex with weights 1, 0, 0 lets points share the triangle path through shadePixel.
        // There are no neighbour runs, so only the bias moves a texture's level.
        const WindowVertex* const v[3] = {&p, &p, &p};
        const double l[3] = {1.0, 0.0, 0.0};
        const double left = double(p.x) - half, right = double(p.x) + half;
        const double top = double(p.y) - half, bottom = double(p.y) + half;
        // First pixel whose sample is not left of the square. For a point of size 2 at x = 10.5
        // with centred samples, the square spans subpixels 152 to 184; samples 152 and 168 are
        // covered and 184 is not, giving pixels 9 and 10.
        const int x0 = std::max(bounds_.left, int(std::ceil((left - sampleOffset_) / SUBPIXELS)));
        const int y0 = std::max(bounds_.top, int(std::ceil((top - sampleOffset_) / SUBPIXELS)));
        for (int py = y0; py < bounds_.bottom; ++py) {
            const double sy = double(int64_t(py) * SUBPIXELS + sampleOffset_);
            if (sy >= bottom) break;
            for (int px = x0; px < bounds_.right; ++px) {
                const double sx = double(int64_t(px) * SUBPIXELS + sampleOffset_);
                if (sx >= right) break;
                if (!shadePixel(px, py, l, v)) return false;
            }
        }
        return true;
    }

    // Draws one line segment from a to b (`provoking` 0 or 1), clipped
    // like a triangle: the pixels whose sample points lie within half the
    // line width of the segment across its major axis, from a's end up to
    // b's (b's own pixel only with the last-pixel enable).
    bool drawLine(const ShadedVertex& a, const ShadedVertex& b, int provoking) {
        flatMask_ = info_.shadeModeMaskSet ? ~info_.shadeModeMask & 0xFFFFu : 0;
        usedMask_ = a.parameterMask | b.parameterMask;
        std::memcpy(flat_, (provoking ? b : a).parameters, sizeof flat_);
        front_ = true;
        depthOffset_ = 0.0;
        ClipVertex ends[2];
        const ShadedVertex* in[2] = {&a, &b};
        for (int i = 0; i < 2; ++i) {
            for (int c = 0; c < 4; ++c) ends[i].position[c] = in[i]->position[c];
            std::memcpy(ends[i].parameters, in[i]->parameters, sizeof ends[i].parameters);
        }
        wrapCylindrical(ends, 2);
        // Clip against the same planes as triangles, keeping the direction.
        double t0 = 0.0, t1 = 1.0;
        for (int k = 0; k < 5; ++k) {
            const double da = planeDistance(ends[0], k), db = planeDistance(ends[1], k);
            // Both ends outside the same plane means no part of the segment is visible.
            if (da < 0 && db < 0) return true;
            // Narrows the visible stretch of the segment: distances of -1 at a and 3 at b move its
            // start to t = 0.25. The two limits are combined over the five planes, and the ends
            // themselves stay unchanged until the loop is over.
            if (da < 0) t0 = std::max(t0, da / (da - db));
            if (db < 0) t1 = std::min(t1, da / (da - db));
        }
        if (!(t0 < t1)) return true;
        // When b's end was cut off, the last pixel lies at the cut and not at b, so it is drawn
        // without needing the last-pixel enable.
        const bool clippedEnd = t1 < 1.0;
        const ClipVertex first = lerp(ends[0], ends[1], t0), last = lerp(ends[0], ends[1], t1);
        WindowVertex p, q;
        if (!toWindow(first.position, first.parameters, p) ||
            !toWindow(last.position, last.parameters, q))
            return true;
        ++outcome_.trianglesDrawn;
        const double width = double(info_.lineWidth);
        if (!(width > 0.0) || bounds_.empty()) return true;
        const double dx = double(q.x - p.x), dy = double(q.y - p.y);
        // A segment shorter than the subpixel grid can show has no major axis, and t below would
        // divide by zero.
        if (dx == 0.0 && dy == 0.0) return true;
        const bool xMajor = std::fabs(dx) >= std::fabs(dy);
        const bool includeLast = clippedEnd || (info_.enables & ENABLE_LAST_PIXEL);
        const double half = width * 0.5 * SUBPIXELS;
        // The box the line's pixels lie in.
        const double minX = std::min(p.x, q.x) - (xMajor ? 0.0 : half);
        const double maxX = std::max(p.x, q.x) + (xMajor ? 0.0 : half);
        const double minY = std::min(p.y, q.y) - (xMajor ? half : 0.0);
        const double maxY = std::max(p.y, q.y) + (xMajor ? half : 0.0);
        // The box is rounded outwards and may take in pixels the line does not cover; the tests on
        // t and across decide for each one.
        const int x0 = std::max(bounds_.left, int(std::floor((minX - sampleOffset_) / SUBPIXELS)));
        const int x1 =
            std::min(bounds_.right - 1, int(std::ceil((maxX - sampleOffset_) / SUBPIXELS)));
        const int y0 = std::max(bounds_.top, int(std::floor((minY - sampleOffset_) / SUBPIXELS)));
        const int y1 =
            std::min(bounds_.bottom - 1, int(std::ceil((maxY - sampleOffset_) / SUBPIXELS)));
        // The third vertex repeats q and has weight zero, which lets a line use the three-weight
        // interpolation.
        const WindowVertex* const v[3] = {&p, &q, &q};
        for (int py = y0; py <= y1; ++py) {
            const double sy = double(int64_t(py) * SUBPIXELS + sampleOffset_);
            for (int px = x0; px <= x1; ++px) {
                const double sx = double(int64_t(px) * SUBPIXELS + sampleOffset_);
                // Position along the major axis and distance across it.
                const double t = xMajor ? (sx - p.x) / dx : (sy - p.y) / dy;
                if (t < 0.0 || t > 1.0 || (t == 1.0 && !includeLast)) continue;
                const double across = xMajor ? sy - (p.y + t * dy) : sx - (p.x + t * dx);
                // One side is included and the other is not, so a line of width 1 running exactly
                // between two rows covers one of them: with distances -8 and +8 at half = 8, only
                // the first passes.
                if (!(across >= -half && across < half)) continue;
                const double l[3] = {1.0 - t, t, 0.0};
                if (!shadePixel(px, py, l, v)) return false;
            }
        }
        return true;
    }

    // Entries in the order of writing. They point into surface memory, so they are useful only
    // while the surfaces stay in place.
    const std::vector<Undo>& undoLog() const { return undo_; }

private:
    // Cylindrical wrapping: each parameter component whose bit 4 x slot +
    // component of wrap mask 0 is set is moved, vertex by vertex, by whole
    // units to lie within 0.5 of the first vertex's, so that it runs the
    // short way round the unit cylinder.
    void wrapCylindrical(ClipVertex* vertices, int count) const {
        const DWORD mask = info_.wrapModeMask[0];
        if (!mask) return;
        // Eight slots of four components use up the 32 bits of the mask; a higher slot would shift
        // past its width.
        for (uint32_t s = 0; s < MAX_PARAMETER_SLOTS && s < 8; ++s) {
            for (int c = 0; c < 4; ++c) {
                if (!((mask >> (4 * s + c)) & 1u)) continue;
                const float reference = vertices[0].parameters[s][c];
                for (int i = 1; i < count; ++i) {
                    float& value = vertices[i].parameters[s][c];
                    if (!std::isfinite(value) || !std::isfinite(reference)) continue;
                    // With a reference of 0.9, a value of 0.1 differs by 0.8, which rounds to 1,
                    // so it becomes 1.1. The distance to cover drops from 0.8 to 0.2.
                    value += float(std::nearbyint(double(reference) - double(value)));
                }
            }
        }
    }

    // Window coordinates of a clip-space position; false when it cannot be
    // placed (see draw).
    bool toWindow(const double position[4], const float parameters[][4], WindowVertex& w) const {
        // The same viewport mapping as in draw, for points and lines. The two must change
        // together, or lines would no longer meet the triangles they outline.
        const double vx = info_.viewport[0], vy = info_.viewport[1];
        const double vw = info_.viewport[2], vh = info_.viewport[3];
        w.inverseW = 1.0 / position[3];
        const double sx = vx + (position[0] * w.inverseW + 1.0) * vw * 0.5;
        const double sy = vy + (1.0 - position[1] * w.inverseW) * vh * 0.5;
        if (!(std::fabs(sx) <= MAX_WINDOW_PIXELS && std::fabs(sy) <= MAX_WINDOW_PIXELS))
            return false;
        w.x = std::llround(sx * SUBPIXELS);
        w.y = std::llround(sy * SUBPIXELS);
        w.z = position[2] * w.inverseW;
        for (uint32_t s = 0; s < MAX_PARAMETER_SLOTS; ++s)
            for (int k = 0; k < 4; ++k) w.parameters[s][k] = parameters[s][k];
        return true;
    }
    // Widens a shaded vertex's float position for the version above.
    bool toWindow(const float position[4], const float parameters[][4], WindowVertex& w) const {
        const double p[4] = {position[0], position[1], position[2], position[3]};
        return toWindow(p, parameters, w);
    }

    // Polygon offset of a window triangle with twice its area `area` (in
    // subpixels squared): slope x the larger of the depth's steps per pixel
    // in x and y, plus bias x the depth surface's resolution.
    double polygonOffset(const WindowVertex& a, const WindowVertex& b, const WindowVertex& c,
                         double area) const {
        if (!(info_.enables & ENABLE_POLYGON_OFFSET) || !depthSurface_) return 0.0;
        const double range = double(info_.depthRange[1]) - double(info_.depthRange[0]);
        // z is scaled to the depth range first, so that the slope is in the units the depth
        // surface stores.
        const double za = a.z * range, zb = b.z * range, zc = c.z * range;
        const double bx = double(b.x - a.x) / SUBPIXELS, by = double(b.y - a.y) / SUBPIXELS;
        const double cx = double(c.x - a.x) / SUBPIXELS, cy = double(c.y - a.y) / SUBPIXELS;
        // Converts twice the area from subpixels to pixels squared, a division by 256. The caller
        // has already excluded a zero area.
        const double det = area / double(SUBPIXELS * SUBPIXELS);
        // Solves the plane through the three vertices for its depth change per pixel in x, then in
        // y.
        const double dzdx = ((zb - za) * cy - (zc - za) * by) / det;
        const double dzdy = ((zc - za) * bx - (zb - za) * cx) / det;
        const double slope = std::max(std::fabs(dzdx), std::fabs(dzdy));
        // The number of depth steps of the surface, 65535 for a 16-bit one, so a bias of 2 shifts
        // depth by two steps.
        const DWORD steps = depth_.depth >> __builtin_ctz(depth_.depth);
        const double offset =
            double(info_.polygonOffset[0]) * slope + double(info_.polygonOffset[1]) / double(steps);
        return std::isfinite(offset) ? offset : 0.0;
    }

    // Twice the signed area of a, b and the point: positive when the point is on the inner side of
    // an edge running clockwise on screen. The coordinate limit in draw is what keeps these
    // products within 64 bits.
    static int64_t edge(const WindowVertex& a, const WindowVertex& b, int64_t px, int64_t py) {
        return (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x);
    }
    // Top edge (horizontal, interior below) or left edge, for a triangle
    // of positive area.
    static bool topLeft(const WindowVertex& a, const WindowVertex& b) {
        const int64_t dx = b.x - a.x, dy = b.y - a.y;
        return (dy == 0 && dx > 0) || dy < 0;
    }

    // Finds the covered pixels of one triangle by testing each sample in its bounding box against
    // the three edges. Returns false only when shading a pixel fails.
    bool drawWindowTriangle(const WindowVertex& a, const WindowVertex& b0, const WindowVertex& c0) {
        const WindowVertex* v[3] = {&a, &b0, &c0};
        int64_t area = edge(a, b0, c0.x, c0.y);
        if (area == 0) return true;
        if (area < 0) {
            // Swapping two vertices makes the area positive, so that inside always means edge
            // values of zero or more. The facing was stored in front_ beforehand and is not
            // affected.
            std::swap(v[1], v[2]);
            area = -area;
        }
        const WindowVertex &p0 = *v[0], &p1 = *v[1], &p2 = *v[2];
        // Counts the pieces of a clipped triangle, so one submitted triangle can add more than
        // one.
        ++outcome_.trianglesDrawn;
        if (bounds_.empty()) return true;
        depthOffset_ = polygonOffset(p0, p1, p2, double(area));
        const int64_t minX = std::min({p0.x, p1.x, p2.x}), maxX = std::max({p0.x, p1.x, p2.x});
        const int64_t minY = std::min({p0.y, p1.y, p2.y}), maxY = std::max({p0.y, p1.y, p2.y});
        // Pixels whose sample point lies within the bounding box.
        auto firstPixel = [&](int64_t lo) {
            // With centred samples, a lower limit of 24 subpixels gives pixel 1, whose sample is
            // exactly there, and 25 gives pixel 2.
            return int64_t(std::ceil(double(lo - sampleOffset_) / SUBPIXELS));
        };
        auto lastPixel = [&](int64_t hi) {
            return int64_t(std::floor(double(hi - sampleOffset_) / SUBPIXELS));
        };
        const int x0 = int(std::max<int64_t>(bounds_.left, firstPixel(minX)));
        const int x1 = int(std::min<int64_t>(bounds_.right - 1, lastPixel(maxX)));
        const int y0 = int(std::max<int64_t>(bounds_.top, firstPixel(minY)));
        const int y1 = int(std::min<int64_t>(bounds_.bottom - 1, lastPixel(maxY)));
        // Edge i lies opposite vertex i, so its value divided by the area is that vertex's weight.
        const bool tl0 = topLeft(p1, p2), tl1 = topLeft(p2, p0), tl2 = topLeft(p0, p1);
        const double inverseArea = 1.0 / double(area);
        for (int y = y0; y <= y1; ++y) {
            const int64_t py = int64_t(y) * SUBPIXELS + sampleOffset_;
            for (int x = x0; x <= x1; ++x) {
                const int64_t px = int64_t(x) * SUBPIXELS + sampleOffset_;
                const int64_t e0 = edge(p1, p2, px, py);
                const int64_t e1 = edge(p2, p0, px, py);
                const int64_t e2 = edge(p0, p1, px, py);
                if (e0 < 0 || e1 < 0 || e2 < 0) continue;
                // A sample exactly on an edge counts only for top and left edges. Two triangles
                // sharing an edge run along it in opposite directions, so just one of them takes
                // the sample, without gaps or double blending.
                if ((e0 == 0 && !tl0) || (e1 == 0 && !tl1) || (e2 == 0 && !tl2)) continue;
                // The three edge values add up to the area, so the weights add up to 1.
                const double l[3] = {e0 * inverseArea, e1 * inverseArea, e2 * inverseArea};
                if (sampler_.needsDetail()) {
                    // The neighbours' weights, outside the triangle as well.
                    const double right[3] = {edge(p1, p2, px + SUBPIXELS, py) * inverseArea,
                                             edge(p2, p0, px + SUBPIXELS, py) * inverseArea,
                                             edge(p0, p1, px + SUBPIXELS, py) * inverseArea};
                    const double below[3] = {edge(p1, p2, px, py + SUBPIXELS) * inverseArea,
                                             edge(p2, p0, px, py + SUBPIXELS) * inverseArea,
                                             edge(p0, p1, px, py + SUBPIXELS) * inverseArea};
                    // Both recordings have to come before shadePixel, whose fetches read them to
                    // choose a mip level.
                    recordNeighbour(Sampler::Pass::RECORD_RIGHT, right, v);
                    recordNeighbour(Sampler::Pass::RECORD_BELOW, below, v);
                }
                if (!shadePixel(x, y, l, v)) return false;
            }
        }
        return true;
    }

    // Colour, depth and stencil writes all come through here. The old word is logged before it is
    // overwritten; a write that bypassed this could not be undone after a failure.
    void store(BYTE* p, int bytes, DWORD value) {
        undo_.push_back({p, loadWord(p, bytes), bytes});
        if (bytes == 2) {
            const WORD w = WORD(value);
            std::memcpy(p, &w, 2);
        } else {
            std::memcpy(p, &value, 4);
        }
    }

    static BYTE* pixelAddress(const DvSurface& s, int x, int y, int bytes) {
        // Rows are pitch bytes apart, which may be more than the width needs. x and y must already
        // lie within bounds_.
        return static_cast<BYTE*>(s.memory) + std::size_t(y) * s.pitch + std::size_t(x) * bytes;
    }

    // The pixel program's input registers at barycentric weights `l`:
    // each used parameter slot, perspective-correct or flat.
    void interpolate(const double l[3], const WindowVertex* const v[3],
                     MicrocodeInvocation& invocation) const {
        // Perspective correction: 1 / w is linear on screen, so weights are scaled by it and
        // normalised by their sum q. Halfway between vertices with w = 1 and w = 3 the weights
        // become 0.75 and 0.25, favouring the nearer one.
        const double q = l[0] * v[0]->inverseW + l[1] * v[1]->inverseW + l[2] * v[2]->inverseW;
        const double w[3] = {l[0] * v[0]->inverseW / q, l[1] * v[1]->inverseW / q,
                             l[2] * v[2]->inverseW / q};
        for (uint32_t s = 0; s < MAX_PARAMETER_SLOTS; ++s) {
            if (!((usedMask_ >> s) & 1u)) continue;
            for (int c = 0; c < 4; ++c) {
                const float value = (flatMask_ >> s) & 1u ? flat_[s][c]
                                                          : float(w[0] * v[0]->parameters[s][c] +
                                                                  w[1] * v[1]->parameters[s][c] +
                                                                  w[2] * v[2]->parameters[s][c]);
                // Parameter slot s goes into register s as the bits of a float. Slots that no
                // vertex of the primitive supplied are not written.
                invocation.registers[s][c] = wordOf(value);
            }
        }
    }

    // Runs the pixel program at a neighbouring pixel only for the
    // coordinates of its fetches; its result and any failure are dropped
    // (the pixel's own run reports a failure).
    void recordNeighbour(Sampler::Pass pass, const double l[3], const WindowVertex* const v[3]) {
        MicrocodeInvocation invocation;
        interpolate(l, v, invocation);
        sampler_.begin(pass);
        // Uses the same result storage as the pixel's own run, which comes later and overwrites
        // it.
        program_.run(invocation, run_);
    }

    // Stencil test, depth test, then the stencil operation of the outcome;
    // depth and stencil share the depth surface's word. False when a test
    // drops the pixel.
    bool passesDepthStencil(int x, int y, double depth) {
        const bool depthTest = (info_.enables & ENABLE_DEPTH_TEST) && depthSurface_;
        if (depthTest || stencilOn_) {
            BYTE* p = pixelAddress(*depthSurface_, x, y, depth_.bytes);
            const DWORD old = loadWord(p, depth_.bytes);
            // Depth and stencil changes are gathered in this copy and stored together, so that
            // neither overwrites the other in the shared word.
            DWORD next = old;
            const int face = front_ ? 0 : 1;
            const DWORD stencilMax = depth_.stencil;  // the stencil bits are the low ones
            const DWORD storedStencil = old & stencilMax;
            // The argument picks the operation: 0 when the stencil test fails, 1 when the depth
            // test fails, 2 when the pixel passes. Only bits open in the write mask change.
            auto applyStencil = [&](int which) {
                if (!stencilOn_) return;
                const DWORD value = stencilOperation(info_.stencilOp[face][which], storedStencil,
                                                     DWORD(info_.stencilRef[face]), stencilMax);
                const DWORD write = info_.stencilWriteMask[face] & stencilMax;
                next = (next & ~write) | (value & write);
            };
            auto finish = [&](bool passed) {
                // Also reached by dropped pixels, since a failed test may still update the
                // stencil. An unchanged word is not stored and adds nothing to the undo log.
                if (next != old) store(p, depth_.bytes, next);
                return passed;
            };
            if (stencilOn_) {
                const DWORD mask = info_.stencilValueMask[face];
                if (!compare(info_.stencilFunc[face], DWORD(info_.stencilRef[face]) & mask,
                             storedStencil & mask)) {
                    applyStencil(0);
                    return finish(false);
                }
            }
            if (depthTest) {
                const int shift = __builtin_ctz(depth_.depth);
                const DWORD max = depth_.depth >> shift;
                // The offset is added before clamping, and the sum is rounded to the surface's
                // steps: 0.5 on 16 bits is 32767.5 and becomes 32768. Comparing integers makes
                // tests for equality dependable.
                const uint32_t incoming =
                    uint32_t(std::lround(double(clamp01(float(depth + depthOffset_))) * max));
                const uint32_t stored = (old & depth_.depth) >> shift;
                if (!compare(info_.depthFunc, incoming, stored)) {
                    applyStencil(1);
                    return finish(false);
                }
                // Depth is written only inside the depth test: with the test off, the depth mask
                // has no effect.
                if (info_.depthMask) next = (next & ~depth_.depth) | (incoming << shift);
            }
            applyStencil(2);
            return finish(true);
        }
        return true;
    }

    // Blends the pixel's colour with the colour surface and writes the
    // channels the colour mask allows.
    void writeColour(int x, int y, const float colour[4]) {
        BYTE* p = pixelAddress(*colorSurface_, x, y, color_.bytes);
        const DWORD old = loadWord(p, color_.bytes);
        float src[4], result[4];
        // The source is clamped before blending, so factors are computed from values in 0-1.
        for (int c = 0; c < 4; ++c) src[c] = clamp01(colour[c]);
        if (info_.enables & ENABLE_BLEND) {
            float dst[4];
            // A surface without alpha bits reads as fully opaque.
            for (int c = 0; c < 4; ++c) dst[c] = unpackChannel(old, color_.mask[c], 1.0f);
            for (int c = 0; c < 4; ++c) {
                const bool alpha = c == 3;
                // Entries 0 and 1 are the source and destination factors for colour, 2 and 3 those
                // for alpha; the equations are split the same way.
                const int sf = info_.blendFunc[alpha ? 2 : 0];
                const int df = info_.blendFunc[alpha ? 3 : 1];
                result[c] = blendChannel(info_.blendEquation[alpha ? 1 : 0], src[c], dst[c],
                                         factorOf(sf, c, src, dst), factorOf(df, c, src, dst));
            }
        } else {
            std::copy(src, src + 4, result);
        }
        DWORD value = 0, writeMask = 0;
        for (int c = 0; c < 4; ++c) {
            value |= packChannel(result[c], color_.mask[c]);
            if (info_.colorMask[c]) writeMask |= color_.mask[c];
        }
        // Channels closed by the colour mask, and bits belonging to no channel, keep their old
        // contents.
        const DWORD next = (old & ~writeMask) | (value & writeMask);
        if (next != old) store(p, color_.bytes, next);
    }

    // Takes one covered pixel through the depth range check, pixel program, kill, alpha test,
    // depth and stencil tests, and colour write, in that order. Dropping the pixel at any step
    // returns true; only a failing program returns false, with the message in outcome_.
    bool shadePixel(int x, int y, const double l[3], const WindowVertex* const v[3]) {
        // z / w is linear across the screen, so the plain weights are right here, unlike for the
        // parameters.
        const double zndc = l[0] * v[0]->z + l[1] * v[1]->z + l[2] * v[2]->z;
        // Stands in for clipping at the near and far planes, pixel by pixel. The negated form also
        // drops a NaN.
        if (!(zndc >= 0.0 && zndc <= 1.0)) return true;
        MicrocodeInvocation invocation;
        interpolate(l, v, invocation);
        sampler_.begin(Sampler::Pass::SAMPLE);
        program_.run(invocation, run_);
        const MicrocodeRunResult& run = run_;
        if (!run.ok()) {
            outcome_.ok = false;
            // For a failed fetch the sampler's own message is more precise than the interpreter's,
            // so it is preferred when there is one.
            outcome_.error =
                "pixel program: " +
                (run.error == MicrocodeError::FETCH_FAILED && !sampler_.error().empty()
                     ? sampler_.error()
                     : std::string(microcodeErrorName(run.error)) + ": " + run.message);
            return false;
        }
        if (run.killed) return true;

        float colour[4] = {};
        // Components the program did not export are zero, alpha included.
        if (const ExportValue* e = run.exportOf(PIXEL_BINARY_COLOUR_EXPORT))
            for (int c = 0; c < 4; ++c) colour[c] = e->has(c) ? floatOf(e->words[c]) : 0.0f;
        double depth = info_.depthRange[0] + zndc * (info_.depthRange[1] - info_.depthRange[0]);
        // An exported depth replaces the interpolated one; the polygon offset is still added to it
        // later.
        if (const ExportValue* e = run.exportOf(DEPTH_EXPORT); e && e->has(0))
            depth = floatOf(e->words[0]);

        if (info_.enables & ENABLE_ALPHA_TEST) {
            // Compared in 255 steps against the low byte of the reference: 0.5 is 127.5, rounded
            // to 128.
            const uint32_t alpha = uint32_t(std::lround(double(clamp01(colour[3])) * 255.0));
            if (!compare(info_.alphaFunc, alpha, info_.alphaRef & 0xFFu)) return true;
        }
        if (!passesDepthStencil(x, y, depth)) return true;
        if (colorSurface_) writeColour(x, y, colour);
        // Counts pixels that passed all tests, even if write masks left the surfaces unchanged.
        ++outcome_.pixelsWritten;
        return true;
    }

    const host::DvContextInfo& info_;
    const MicrocodeInterpreter& program_;
    MicrocodeRunResult run_;  // every pixel's run, its storage reused
    Sampler& sampler_;
    DrawOutcome& outcome_;
    Channels color_, depth_;
    DvSurface* colorSurface_ = nullptr;
    DvSurface* depthSurface_ = nullptr;
    Rect bounds_{};
    int64_t sampleOffset_ = 0;
    // Bit s stands for parameter slot s. Both masks are set anew for each primitive before its
    // pixels are shaded.
    uint32_t flatMask_ = 0, usedMask_ = 0;
    bool stencilOn_ = false;
    bool front_ = true;         // the facing of the primitive drawn (points and lines: front)
    double depthOffset_ = 0.0;  // the polygon offset of the triangle drawn
    float flat_[MAX_PARAMETER_SLOTS][4] = {};
    std::vector<Undo> undo_;
};

DrawOutcome failed(std::string error) {
    DrawOutcome outcome;
    outcome.ok = false;
    outcome.error = std::move(error);
    return outcome;
}

}  // namespace

// Widens count indices from position start into out; size code 0 means 16 bits and 1 means 32
// bits. On failure out is left as it was and error is set.
bool readIndices(const std::vector<BYTE>& buffer, int indexSize, int start, int count,
                 std::vector<uint32_t>& out, std::string& error) {
    if (indexSize != 0 && indexSize != 1) {
        error = "index size " + std::to_string(indexSize);
        return false;
    }
    const uint64_t bytes = indexSize == 0 ? 2 : 4;
    // Negative values are ruled out first, then the end is computed in 64 bits where it cannot
    // overflow. Start 10 and count 6 with 16-bit indices need 32 bytes.
    if (start < 0 || count < 0 || (uint64_t(start) + uint64_t(count)) * bytes > buffer.size()) {
        error = "indices " + std::to_string(start) + " + " + std::to_string(count) +
                " outside the index buffer";
        return false;
    }
    out.resize(std::size_t(count));
    for (int i = 0; i < count; ++i)
        out[std::size_t(i)] = loadWord(buffer.data() + (uint64_t(start) + i) * bytes, int(bytes));
    return true;
}

// Runs one draw: checks the state, shades the vertices, prepares the pixel program, then assembles
// primitives in the order of the indices. If a pixel fails, the surfaces are restored, so a failed
// draw leaves no partial picture.
DrawOutcome drawPrimitives(const DrawSetup& setup, int mode, const std::vector<uint32_t>& indices) {
    const host::DvContextInfo& info = *setup.info;
    const bool triangles =
        mode == MODE_TRIANGLES || mode == MODE_TRIANGLE_STRIP || mode == MODE_TRIANGLE_FAN;
    if (!triangles && mode != MODE_POINTS && mode != MODE_LINES && mode != MODE_LINE_STRIP)
        return failed("unknown primitive mode " + std::to_string(mode));
    // Factors and equations are checked only when blending is on, so unknown values left in unused
    // state do no harm.
    if (info.enables & ENABLE_BLEND) {
        for (int f : info.blendFunc)
            if (!knownFactor(f)) return failed("unknown blend factor " + std::to_string(f));
        for (int e : info.blendEquation)
            if (!knownEquation(e)) return failed("unknown blend equation " + std::to_string(e));
    }
    if (!setup.pixelBinary || setup.pixelBinary->empty()) return failed("no pixel program binary");

    VertexStageInput vertexInput;
    vertexInput.binary = setup.vertexBinary;
    vertexInput.linker = setup.linker;
    vertexInput.info = setup.info;
    vertexInput.buffer = setup.buffer;
    std::vector<ShadedVertex> vertices;
    std::string error;
    if (!shadeVertices(vertexInput, indices, vertices, error)) return failed(error);

    auto constants = std::make_unique<GpuConstants>();
    if (!loadStageConstants(*constants, info.constants[1], setup.linker->pixelConstants,
                            setup.linker->pixelConstantCount, error))
        return failed(error);
    // The interpreter is obtained by reference, so its constants, fetch source and sampler are set
    // for this draw before any pixel runs.
    MicrocodeInterpreter& pixelProgram = decodedProgram(*setup.pixelBinary);
    pixelProgram.setConstants(constants.get());
    pixelProgram.setFetchSource(nullptr);
    Sampler sampler(setup);
    pixelProgram.setTextureSampler(&sampler);

    DrawOutcome outcome;
    TriangleDrawer drawer(setup, pixelProgram, sampler, outcome);
    const std::size_t n = vertices.size();
    const bool last = info.provokingMode == 1;
    auto triangle = [&](std::size_t a, std::size_t b, std::size_t c, int provoking) {
        const ShadedVertex* v[3] = {&vertices[a], &vertices[b], &vertices[c]};
        return drawer.draw(v, provoking);
    };
    // Each loop tests this, so the first failing primitive ends the draw.
    bool ok = true;
    if (mode == MODE_POINTS) {
        for (std::size_t i = 0; ok && i < n; ++i) ok = drawer.drawPoint(vertices[i]);
    } else if (mode == MODE_LINES) {
        // Adding to i instead of subtracting from n avoids unsigned wrap-around when there are no
        // vertices. Five vertices give two lines and the odd one is ignored.
        for (std::size_t i = 0; ok && i + 1 < n; i += 2)
            ok = drawer.drawLine(vertices[i], vertices[i + 1], last ? 1 : 0);
    } else if (mode == MODE_LINE_STRIP) {
        for (std::size_t i = 0; ok && i + 1 < n; ++i)
            ok = drawer.drawLine(vertices[i], vertices[i + 1], last ? 1 : 0);
    } else if (mode == MODE_TRIANGLES) {
        // One or two vertices left over after the last full triangle are ignored.
        for (std::size_t i = 0; ok && i + 2 < n; i += 3)
            ok = triangle(i, i + 1, i + 2, last ? 2 : 0);
    } else if (mode == MODE_TRIANGLE_STRIP) {
        for (std::size_t i = 0; ok && i + 2 < n; ++i) {
            // Odd triangles swap their first two vertices; the provoking
            // vertex stays the first (or last) in submission order.
            if (i % 2 == 0)
                ok = triangle(i, i + 1, i + 2, last ? 2 : 0);
            else
                ok = triangle(i + 1, i, i + 2, last ? 2 : 1);
        }
    } else {
        // Every triangle shares vertex 0. In first-vertex mode the provoking vertex is i, not the
        // shared one, so flat parameters can differ from one triangle to the next.
        for (std::size_t i = 1; ok && i + 1 < n; ++i) ok = triangle(0, i, i + 1, last ? 2 : 1);
    }
    if (!ok) {
        // Put back everything the draw wrote, newest first.
        const std::vector<Undo>& undo = drawer.undoLog();
        // The order matters where a pixel was written twice: going from A to B to C logs A and
        // then B, and only the backward pass ends with A in place.
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
            if (it->bytes == 2) {
                const WORD w = WORD(it->old);
                std::memcpy(it->address, &w, 2);
            } else {
                std::memcpy(it->address, &it->old, 4);
            }
        }
        // The pixels are gone again, so their count is cleared; the count of triangles drawn
        // stays.
        outcome.pixelsWritten = 0;
    }
    return outcome;
}

}  // namespace dv
