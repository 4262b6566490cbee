// egl_fuzz_seeds: writes the seed corpora of fuzz_egl_attributes and
// fuzz_egl_choose_config: the attribute lists and call sequences the EGL
// tests use (every configuration attribute, surface, context, image and
// lock attributes), encoded as the fuzz targets read their input.
//
// Run from the top of the source tree to refresh the committed seeds:
//   build/out/egl_fuzz_seeds [source-tree]
// It writes tests/egl/fuzz/corpus/egl_attributes/*.bin and
// tests/eglproxy/fuzz/corpus/egl_choose_config/*.bin.
//
// The targets read their choices with FuzzedDataProvider, which takes
// integers from the end of the input backwards, most significant byte
// first, as many bytes as the range needs. Encoder records the values in
// the order the target reads them and writes the bytes reversed.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "contracts/egl/EglApi.h"

namespace {

// Builds one seed from calls chained in read order, since every method returns the encoder itself.
// Nothing marks where a value starts or ends: each width follows from the range alone, so one
// range that differs from the target's can shift every value after it.
class Encoder {
public:
    // A value the target reads with ConsumeIntegralInRange(min, max).
    Encoder& range(std::int64_t min, std::int64_t max, std::int64_t value) {
        // The 64-bit arguments hold both EGLint and unsigned 32-bit ranges, so the subtraction
        // does not overflow. The value is stored as its distance from min: size 8 in the range -2
        // to 40 becomes 10, byte 0A.
        auto span = static_cast<std::uint64_t>(max - min);
        auto offset = static_cast<std::uint64_t>(value - min);
        // The width comes from the span, not from the value: a span of 15 takes one byte,
        // 0xFFFFFFFF takes four, and a range with a single possible value takes none. The test
        // against 8 comes first because a shift by 64 bits would be undefined.
        int bytes = 0;
        while (bytes < 8 && (span >> (8 * bytes)) > 0) ++bytes;
        // Most significant byte first, so that after the reversal in bytes() it lies nearest the
        // end of the input and is read first. The value is not checked against the range; the
        // caller has to keep it inside.
        for (int i = bytes - 1; i >= 0; --i)
            consumed_.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
        return *this;
    }
    // ConsumeBool takes a whole byte and uses its lowest bit, hence the range 0 to 255 for a yes
    // or no.
    Encoder& boolean(bool value) { return range(0, 255, value ? 1 : 0); }
    // A value read with ConsumeIntegral<EGLint>().
    Encoder& word(EGLint value) { return range(INT32_MIN, INT32_MAX, value); }

    // Leaves the recorded values as they are, so it can be called at any point. An encoder without
    // values gives an empty vector.
    std::vector<std::uint8_t> bytes() const {
        return std::vector<std::uint8_t>(consumed_.rbegin(), consumed_.rend());
    }

private:
    // Bytes in the order the target consumes them, which is the reverse of the order in the file.
    std::vector<std::uint8_t> consumed_;
};

// --- fuzz_egl_attributes ----------------------------------------------------------------

// Call numbers of the target's steps.
enum Call {
    // These numbers go into the seeds as they stand, so they have to match the target's own
    // numbering. The gaps are numbers without a name here; terminate() uses one of them, 26,
    // directly.
    CHOOSE_CONFIG = 0,
    GET_CONFIG_ATTRIB = 1,
    CREATE_WINDOW_SURFACE = 2,
    CREATE_PBUFFER_SURFACE = 3,
    CREATE_PIXMAP_SURFACE = 4,
    CREATE_CONTEXT = 5,
    MAKE_CURRENT = 6,
    QUERY_SURFACE = 7,
    SURFACE_ATTRIB = 8,
    QUERY_CONTEXT = 9,
    DESTROY_SURFACE = 10,
    DESTROY_CONTEXT = 11,
    BIND_TEX_IMAGE = 12,
    CREATE_IMAGE = 14,
    DESTROY_IMAGE = 15,
    QUERY_IMAGE = 16,
    BIND_API = 17,
    LOCK_SURFACE = 18,
    UNLOCK_SURFACE = 19,
    SWAP_BUFFERS = 24,
};
constexpr int LAST_CALL = 27;
// Upper bound of the pair count in list(). FuzzedDataProvider reduces a value modulo the size of
// its range, so a count of 25 would be read as 0 and the pairs after it taken for other choices.
constexpr int MAX_PAIRS = 24;

using Pairs = std::vector<std::pair<EGLint, EGLint>>;

// Writes a sequence of API calls for the attributes target. The small helpers each encode one
// argument, and the larger ones join a call header with its arguments in the order the target asks
// for them. The order of the calls matters as well, because later steps pick objects by index
// among those created earlier.
struct Steps {
    Encoder e;

    // Each step starts with the output pointer choice (given) and the call.
    Encoder& call(Call c) { return e.range(0, 15, 1).range(0, LAST_CALL, c); }
    void display() { e.range(0, 15, 3); }
    // Two bytes: the choice of how the configuration is given, then its number. Configuration 12
    // becomes 01 0C.
    void config(EGLint number) { e.range(0, 5, 1).range(0, 40, number); }
    void window(int index) { e.range(0, 5, 3).range(0, 1, index); }
    void bitmap(int index) { e.range(0, 5, 3).range(0, 2, index); }
    // The false is a choice of its own and comes before the four-byte word, so a name takes five
    // bytes. Names and values use different selectors, so the two helpers cannot be swapped.
    void name(EGLint value) { e.boolean(false).word(value); }
    void value(EGLint v) { e.range(0, 3, 3).word(v); }
    void list(const Pairs& pairs) {
        // The count has to come before the pairs. A list takes 2 bytes plus 10 for each pair, so
        // five pairs take 52. An empty list still writes its count of 0, unlike noList(), which
        // writes the selector alone.
        e.range(0, 7, 1).range(0, MAX_PAIRS, static_cast<std::int64_t>(pairs.size()));
        for (auto [n, v] : pairs) {
            name(n);
            value(v);
        }
    }
    void noList() { e.range(0, 7, 0); }
    // The live object of a kind with the given index among `count`.
    void live(int index, int count) {
        e.range(0, 7, 0);
        // The count decides whether an index byte exists. live(0, 2) writes 00 00, while live(0,
        // 1) writes only 00, because a range from 0 to 0 takes no bytes. Giving 1 where the target
        // holds two objects would therefore shift everything after it.
        if (count > 0) e.range(0, count - 1, index);
    }
    void zeroHandle() { e.range(0, 7, 4); }

    void chooseConfig(const Pairs& pairs, EGLint size) {
        call(CHOOSE_CONFIG);
        display();
        list(pairs);
        // The size may be negative or larger than needed, from -2 to 40, and follows the list as
        // in the arguments of eglChooseConfig.
        e.range(-2, 40, size).range(0, 3, 1).range(0, 15, 1);
    }
    void configAttrib(EGLint config, EGLint attribute) {
        call(GET_CONFIG_ATTRIB);
        display();
        // The parameter hides the method of the same name, so the call needs this->; the other
        // helpers with a config parameter do the same.
        this->config(config);
        name(attribute);
    }
    void pbuffer(EGLint config, const Pairs& pairs) {
        call(CREATE_PBUFFER_SURFACE);
        display();
        this->config(config);
        list(pairs);
    }
    void windowSurface(EGLint config, int windowIndex, const Pairs& pairs) {
        call(CREATE_WINDOW_SURFACE);
        display();
        this->config(config);
        window(windowIndex);
        list(pairs);
    }
    void pixmapSurface(EGLint config, int bitmapIndex, const Pairs& pairs) {
        call(CREATE_PIXMAP_SURFACE);
        display();
        this->config(config);
        bitmap(bitmapIndex);
        list(pairs);
    }
    void context(EGLint config, const Pairs& pairs) {
        call(CREATE_CONTEXT);
        display();
        this->config(config);
        // Stands in the place of the share context, which eglCreateContext takes between the
        // configuration and the attribute list.
        zeroHandle();
        list(pairs);
    }
    void querySurface(int surface, int surfaces, EGLint attribute) {
        call(QUERY_SURFACE);
        display();
        live(surface, surfaces);
        name(attribute);
    }
    void surfaceAttrib(int surface, int surfaces, EGLint attribute, EGLint v) {
        call(SURFACE_ATTRIB);
        display();
        live(surface, surfaces);
        name(attribute);
        value(v);
    }
    void queryContext(int context, int contexts, EGLint attribute) {
        call(QUERY_CONTEXT);
        display();
        live(context, contexts);
        name(attribute);
    }
    void makeCurrent(int surface, int surfaces, int context, int contexts) {
        call(MAKE_CURRENT);
        display();
        live(surface, surfaces);
        // With true no second surface is written. For one surface and one context the whole step
        // is 01 06 03 00 01 00: header, display, surface, this choice, context.
        e.boolean(true);  // read = draw
        live(context, contexts);
    }
    void destroySurface(int surface, int surfaces) {
        call(DESTROY_SURFACE);
        display();
        live(surface, surfaces);
    }
    void bindTexImage(int surface, int surfaces) {
        call(BIND_TEX_IMAGE);
        display();
        live(surface, surfaces);
        e.boolean(true).boolean(true);  // EGL_BACK_BUFFER, bind
    }
    void vendorImage(const Pairs& pairs) {
        call(CREATE_IMAGE);
        display();
        e.boolean(true);                                // no context
        // The false selects a target given as a full 32-bit number, which takes four bytes after
        // it.
        e.boolean(false).range(0, UINT32_MAX, 0x7300);  // the vendor target
        e.boolean(false).boolean(true);                 // buffer: a live image handle
        live(0, 0);
        list(pairs);
    }
    void pixmapImage(int bitmapIndex) {
        call(CREATE_IMAGE);
        display();
        e.boolean(true);
        e.boolean(false).range(0, UINT32_MAX, 0x30B0);
        e.boolean(true);
        bitmap(bitmapIndex);
        noList();
    }
    void queryImage(int image, int images, EGLint attribute) {
        call(QUERY_IMAGE);
        display();
        live(image, images);
        name(attribute);
    }
    void lockSurface(int surface, int surfaces, const Pairs& pairs) {
        call(LOCK_SURFACE);
        display();
        live(surface, surfaces);
        list(pairs);
    }
    void unlockSurface(int surface, int surfaces) {
        call(UNLOCK_SURFACE);
        display();
        live(surface, surfaces);
    }
    void bindApi(EGLenum api) {
        call(BIND_API);
        // EGLenum is unsigned, so the range starts at 0 instead of using word(), whose offset is
        // counted from INT32_MIN.
        e.boolean(false).range(0, UINT32_MAX, api);
    }
    // eglTerminate of the display (the call that also initialises).
    void terminate() {
        // Writes the header by hand because call() accepts only a Call and 26 has no enumerator.
        // It has to keep the same two ranges as call().
        e.range(0, 15, 1).range(0, LAST_CALL, 26);
        display();
        e.range(0, 3, 0);
    }
    void swap(int surface, int surfaces) {
        call(SWAP_BUFFERS);
        display();
        live(surface, surfaces);
    }
};

// The included list expands to one array element for each entry, so an attribute added there
// reaches the seeds without a change here.
constexpr EGLint CONFIG_ATTRIBUTES[] = {
#define EGL_CONFIG_ATTRIBUTE(index, attribute, defaultCriterion, rule) attribute,
#include "contracts/egl/EglConfigAttributes.def"
};

// --- fuzz_egl_choose_config ---------------------------------------------------------------

std::vector<std::uint8_t> chooseConfigSeed(int displayChoice, EGLint size, bool withBuffer,
                                           const Pairs& pairs) {
    // Six header bytes, then ten for each pair. Display 3, size 36 and a buffer give 03 26 01 01
    // 01 01 in read order, so four pairs make a seed of 46 bytes.
    Encoder e;
    e.range(0, 15, displayChoice).range(-2, 40, size).range(0, 3, withBuffer ? 1 : 0);
    e.range(0, 15, 1).range(0, 7, 1).range(0, 15, 1);
    for (auto [n, v] : pairs) {
        // The selectors are the other way round from Steps: here the name follows a choice from 0
        // to 3 and the value follows a boolean. No pair count is written, so the list has no upper
        // limit in this encoding.
        e.range(0, 3, 3).word(n);
        e.boolean(false).word(v);
    }
    return e.bytes();
}

// Replaces an existing file. The folder has to exist already, since fopen does not create one.
bool write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    // Binary mode matters because a seed may contain the byte 0A, for example for size 8, which
    // text mode would expand on Windows.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        std::fprintf(stderr, "egl_fuzz_seeds: cannot write %s\n", path.c_str());
        return false;
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // too, because buffered data may reach the disk only here.
    ok = std::fclose(file) == 0 && ok;
    if (!ok) std::fprintf(stderr, "egl_fuzz_seeds: cannot write %s\n", path.c_str());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root = argc > 1 ? argv[1] : ".";
    std::string attributes = root + "/tests/egl/fuzz/corpus/egl_attributes/";
    std::string choose = root + "/tests/eglproxy/fuzz/corpus/egl_choose_config/";
    bool ok = true;
    auto seed = [&](const std::string& folder, const char* name, const Encoder& e) {
        // The write comes before the test of ok, so one failure does not keep the remaining seeds
        // from being written, and a later success does not hide it.
        ok = write(folder + name + ".bin", e.bytes()) && ok;
    };

    // Every configuration attribute, asked for with its usual values, and
    // each read back from a configuration.
    {
        Steps s;
        Pairs first, second;
        // Split over two lists to stay within MAX_PAIRS: the first takes 15 attributes and the
        // second the rest, so up to 39 entries fit.
        for (EGLint attribute : CONFIG_ATTRIBUTES)
            (first.size() < 15 ? first : second).push_back({attribute, EGL_DONT_CARE});
        s.chooseConfig(first, 8);
        s.chooseConfig(second, 36);
        for (EGLint attribute : CONFIG_ATTRIBUTES) s.configAttrib(12, attribute);
        s.configAttrib(12, EGL_MAX_PBUFFER_PIXELS);
        seed(attributes, "every_config_attribute", s.e);
    }
    {
        Steps s;
        s.chooseConfig({{EGL_RED_SIZE, 8},
                        {EGL_GREEN_SIZE, 8},
                        {EGL_BLUE_SIZE, 8},
                        {EGL_ALPHA_SIZE, 8},
                        {EGL_DEPTH_SIZE, 16},
                        {EGL_SURFACE_TYPE, EGL_WINDOW_BIT | EGL_PBUFFER_BIT},
                        {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT}},
                       4);
        s.chooseConfig({{EGL_COLOR_BUFFER_TYPE, EGL_LUMINANCE_BUFFER}, {EGL_LUMINANCE_SIZE, 8}}, 2);
        s.chooseConfig({{EGL_BIND_TO_TEXTURE_RGBA, EGL_TRUE}, {EGL_CONFIG_CAVEAT, EGL_NONE}}, 36);
        seed(attributes, "choose_config_lists", s.e);
    }
    // Pbuffer surface attributes, queried and set, bound as a texture.
    {
        Steps s;
        s.pbuffer(12, {{EGL_WIDTH, 16},
                       {EGL_HEIGHT, 16},
                       {EGL_TEXTURE_FORMAT, EGL_TEXTURE_RGBA},
                       {EGL_TEXTURE_TARGET, EGL_TEXTURE_2D},
                       {EGL_MIPMAP_TEXTURE, EGL_TRUE}});
        s.pbuffer(12, {{EGL_WIDTH, 4096}, {EGL_HEIGHT, 4096}, {EGL_LARGEST_PBUFFER, EGL_TRUE}});
        // Both pbuffers exist by now, so the count is 2 and index 0 is the textured one. It stays
        // 2 until the last step destroys the other.
        for (EGLint attribute :
             {EGL_WIDTH, EGL_HEIGHT, EGL_CONFIG_ID, EGL_LARGEST_PBUFFER, EGL_TEXTURE_FORMAT,
              EGL_TEXTURE_TARGET, EGL_MIPMAP_TEXTURE, EGL_MIPMAP_LEVEL, EGL_RENDER_BUFFER,
              EGL_SWAP_BEHAVIOR, EGL_HORIZONTAL_RESOLUTION, EGL_PIXEL_ASPECT_RATIO,
              EGL_VG_COLORSPACE, EGL_VG_ALPHA_FORMAT, EGL_BITMAP_POINTER_KHR})
            s.querySurface(0, 2, attribute);
        s.surfaceAttrib(0, 2, EGL_MIPMAP_LEVEL, 1);
        s.surfaceAttrib(0, 2, EGL_SWAP_BEHAVIOR, EGL_BUFFER_PRESERVED);
        s.context(12, {{EGL_CONTEXT_CLIENT_VERSION, 2}});
        s.bindTexImage(0, 2);
        s.destroySurface(1, 2);
        seed(attributes, "pbuffer_surface_attributes", s.e);
    }
    // A window surface made current with a context, swapped.
    {
        Steps s;
        s.windowSurface(12, 0,
                        {{EGL_RENDER_BUFFER, EGL_BACK_BUFFER},
                         {EGL_VG_COLORSPACE, EGL_VG_COLORSPACE_sRGB},
                         {EGL_VG_ALPHA_FORMAT, EGL_VG_ALPHA_FORMAT_NONPRE}});
        s.context(12, {{EGL_CONTEXT_CLIENT_VERSION, 2}});
        s.makeCurrent(0, 1, 0, 1);
        s.swap(0, 1);
        s.queryContext(0, 1, EGL_CONTEXT_CLIENT_VERSION);
        s.queryContext(0, 1, EGL_CONFIG_ID);
        s.queryContext(0, 1, EGL_RENDER_BUFFER);
        s.surfaceAttrib(0, 1, EGL_SWAP_BEHAVIOR, EGL_BUFFER_DESTROYED);
        seed(attributes, "window_context_current", s.e);
    }
    // Contexts of each API, with the context attributes.
    {
        Steps s;
        s.context(12, {{EGL_CONTEXT_CLIENT_VERSION, 1}});
        s.context(12, {{EGL_CONTEXT_CLIENT_VERSION, 3}});
        // eglBindAPI sets the API for which the next eglCreateContext makes a context, so it has
        // to come before the call with the empty list.
        s.bindApi(EGL_OPENVG_API);
        s.context(12, {});
        // Index 1 is written as the byte 01 for a count of 2 and of 3 alike, so these steps read
        // the same whether two or three of the contexts above were created.
        s.queryContext(1, 2, EGL_CONTEXT_CLIENT_TYPE);
        s.windowSurface(12, 1, {});
        s.makeCurrent(0, 1, 1, 2);
        seed(attributes, "context_attributes", s.e);
    }
    // Pixmap surfaces on the test bitmaps (refused for every config), and
    // lock attributes on a window surface.
    {
        Steps s;
        s.pixmapSurface(12, 0, {});
        s.pixmapSurface(2, 1, {{EGL_VG_COLORSPACE, EGL_VG_COLORSPACE_LINEAR}});
        // As both pixmap surfaces are refused, this is the only live surface and the steps below
        // use index 0 of 1.
        s.windowSurface(12, 0, {});
        s.lockSurface(0, 1, {{0x30C4, EGL_TRUE}, {0x30C5, 0x0001}});
        // The bitmap attributes describe the locked buffer, so they are queried between the lock
        // and the unlock.
        s.querySurface(0, 1, EGL_BITMAP_PITCH_KHR);
        s.querySurface(0, 1, EGL_BITMAP_ORIGIN_KHR);
        s.unlockSurface(0, 1);
        seed(attributes, "pixmap_lock_attributes", s.e);
    }
    // Images: the vendor target with its format attribute, a native pixmap.
    {
        Steps s;
        s.vendorImage({{EGL_WIDTH, 16}, {EGL_HEIGHT, 16}, {0x7306, 0x7307}});
        s.vendorImage({{EGL_WIDTH, 64}, {EGL_HEIGHT, 32}, {0x7306, 0x7308}});
        s.pixmapImage(0);
        // The count of 3 covers the two vendor images and the pixmap image; the queries go to the
        // first.
        for (EGLint attribute : {EGL_BITMAP_PITCH_KHR, EGL_BITMAP_POINTER_KHR, 0xFFFC, EGL_WIDTH})
            s.queryImage(0, 3, attribute);
        seed(attributes, "image_attributes", s.e);
    }

    // Termination with objects alive and current: every handle is stale
    // afterwards.
    {
        Steps s;
        s.pbuffer(12, {{EGL_WIDTH, 8}, {EGL_HEIGHT, 8}});
        s.context(12, {{EGL_CONTEXT_CLIENT_VERSION, 2}});
        s.makeCurrent(0, 1, 0, 1);
        s.vendorImage({{EGL_WIDTH, 8}, {EGL_HEIGHT, 8}, {0x7306, 0x7307}});
        s.terminate();
        // The counts from before the termination are kept, so these steps still name the objects
        // created above.
        s.querySurface(0, 1, EGL_WIDTH);
        s.queryImage(0, 1, EGL_BITMAP_PITCH_KHR);
        s.makeCurrent(0, 1, 0, 1);
        s.destroySurface(0, 1);
        seed(attributes, "terminate_with_live_objects", s.e);
    }

    // The proxy's eglChooseConfig: lists the EGL tests and the demo use,
    // with buffers of each interesting size.
    struct ChooseSeed {
        // Becomes the file name with .bin added, so two entries with the same name would overwrite
        // each other.
        const char* name;
        int display;
        EGLint size;
        bool buffer;
        Pairs pairs;
    };
    // The two entries of size 0 differ in the buffer choice, which separates a missing buffer from
    // one without room. Size 40 is the top of the encoded range. In early_none the EGL_NONE name
    // ends the list for EGL, so the pair behind it should have no effect on the choice.
    const ChooseSeed chooseSeeds[] = {
        {"rgb444_alpha_36",
         3,
         36,
         true,
         {{EGL_RED_SIZE, 4}, {EGL_GREEN_SIZE, 4}, {EGL_BLUE_SIZE, 4}, {EGL_ALPHA_SIZE, 4}}},
        {"rgb888_depth_1",
         3,
         1,
         true,
         {{EGL_RED_SIZE, 8},
          {EGL_GREEN_SIZE, 8},
          {EGL_BLUE_SIZE, 8},
          {EGL_DEPTH_SIZE, 16},
          {EGL_SURFACE_TYPE, EGL_WINDOW_BIT}}},
        {"config_id_unchanged", 3, 4, true, {{EGL_CONFIG_ID, 12}, {EGL_RED_SIZE, 0}}},
        {"null_buffer_count_only", 3, 0, false, {{EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT}}},
        {"zero_size_buffer", 3, 0, true, {{EGL_SURFACE_TYPE, EGL_PBUFFER_BIT}}},
        {"luminance", 3, 8, true, {{EGL_COLOR_BUFFER_TYPE, EGL_LUMINANCE_BUFFER}}},
        {"dont_care_sizes",
         3,
         40,
         true,
         {{EGL_RED_SIZE, EGL_DONT_CARE}, {EGL_GREEN_SIZE, EGL_DONT_CARE}, {EGL_LEVEL, 0}}},
        {"uninitialised_display", 1, 4, true, {{EGL_RED_SIZE, 5}}},
        {"unknown_attribute", 3, 4, true, {{0x3100, 1}}},
        {"early_none", 3, 4, true, {{EGL_NONE, 0}, {EGL_CONFIG_ID, 99}}},
    };
    for (const ChooseSeed& c : chooseSeeds)
        ok = write(choose + c.name + ".bin",
                   chooseConfigSeed(c.display, c.size, c.buffer, c.pairs)) &&
             ok;
    {
        // Every configuration attribute at once, longer than the proxy's
        // fixed list.
        Pairs all;
        // Five rounds repeat every attribute five times, which is possible because this encoding
        // has no MAX_PAIRS limit.
        for (int round = 0; round < 5; ++round)
            for (EGLint attribute : CONFIG_ATTRIBUTES) all.push_back({attribute, EGL_DONT_CARE});
        ok =
            write(choose + "every_config_attribute_long.bin", chooseConfigSeed(3, 36, true, all)) &&
            ok;
    }
    // A single failed file is enough for a non-zero exit status, although the others have been
    // written.
    return ok ? 0 : 1;
}
