// The configuration catalogue and the entry points eglGetConfigs,
// eglGetConfigAttrib and eglChooseConfig.

#include "egl/EglConfig.h"

#include <bit>

#include "egl/EglEntries.h"
#include "egl/EglValidation.h"

namespace egl {

namespace {

// How configMatches compares one attribute. ATLEAST, EXACT and MASK let a criterion of
// EGL_DONT_CARE pass; LEVEL gives it no special meaning, and NONE skips the attribute.
enum MatchRule { ATLEAST, EXACT, LEVEL, MASK, NONE };

// A row's position is also the position of its attribute in EglConfigRecord::values, so one index
// serves the table, a configuration and the criteria.
struct AttributeRow {
    EGLint attribute;
    EGLint defaultCriterion;
    MatchRule rule;
};

constexpr AttributeRow ATTRIBUTES[CONFIG_ATTRIBUTE_COUNT] = {
#define EGL_CONFIG_ATTRIBUTE(index, attribute, criterion, rule) {attribute, criterion, rule},
#include "contracts/egl/EglConfigAttributes.def"
};

// Each included row expands to one test against a running counter, so indices 0, 1, 3 fail at the
// third row, where 2 is expected. The last comparison catches a list that ends early.
constexpr bool indicesRise() {
    int expected = 0;
#define EGL_CONFIG_ATTRIBUTE(index, attribute, criterion, rule) \
    if (index != expected++) return false;
#include "contracts/egl/EglConfigAttributes.def"
    return expected == CONFIG_ATTRIBUTE_COUNT;
}
// eglGetConfigAttrib reads record.values at the index found in ATTRIBUTES; a row out of place
// would make it answer with another attribute's value.
static_assert(indicesRise(), "configuration attribute rows must be numbered 0..28 in order");

struct MultisampleRow {
    EGLint sampleBuffers;
    EGLint samples;
};
// Handles 1..12 take the first row, 13..24 the second and 25..36 the third.
constexpr MultisampleRow MULTISAMPLE_ROWS[3] = {{0, 0}, {1, 2}, {1, 4}};

struct ColourRow {
    EGLint bytesPerPixel;
    EGLint red, green, blue, alpha;
    EGLint bindRgb, bindRgba;
    EGLint luminance;
    EGLint renderable;
};
// Within a block of 12 handles each row serves three in succession: handles 7, 8 and 9 are all
// 5-6-5.
constexpr ColourRow COLOUR_ROWS[4] = {
    {2, 4, 4, 4, 4, 0, 0, 0, 7},
    {2, 5, 5, 5, 1, 0, 0, 0, 7},
    {2, 5, 6, 5, 0, 0, 0, 0, 7},
    {4, 8, 8, 8, 8, 1, 1, 0, 7},
};

struct DepthRow {
    EGLint depth;
    EGLint stencil;
};
// Depth varies fastest, changing with every handle.
constexpr DepthRow DEPTH_ROWS[3] = {{0, 0}, {16, 0}, {24, 8}};

// EGL_SURFACE_TYPE by (red, green, blue, alpha); the first full match wins.
struct SurfaceTypeRow {
    EGLint red, green, blue, alpha;
    EGLint surfaceType;
};
constexpr SurfaceTypeRow SURFACE_TYPE_ROWS[9] = {
    {0, 0, 0, 8, 0x001}, {0, 0, 0, 0, 0x405}, {4, 4, 4, 0, 0x405},
    {4, 4, 4, 4, 0x425}, {5, 6, 5, 0, 0x425}, {5, 5, 5, 0, 0x001},
    {5, 5, 5, 1, 0x425}, {8, 8, 8, 0, 0x425}, {8, 8, 8, 8, 0x465},
};

// Sizes without a row give 0, which configIsValid treats as an invalid configuration, so a new
// colour row also needs its sizes in SURFACE_TYPE_ROWS.
EGLint surfaceTypeOf(EGLint red, EGLint green, EGLint blue, EGLint alpha) {
    for (const SurfaceTypeRow& row : SURFACE_TYPE_ROWS)
        if (row.red == red && row.green == green && row.blue == blue && row.alpha == alpha)
            return row.surfaceType;
    return 0;
}

// Caveat and conformance of a multisample row on this panel.
void applyPanel(EglConfigRecord& config, EGLint samples, DWORD word0) {
    // A configuration with 0 samples keeps this value, so the panel never lowers its conformance.
    bool supported = true;
    if (samples == 2)
        supported = (word0 & PANEL0_MULTISAMPLE_2_BUFFER) && !(word0 & PANEL0_MULTISAMPLE_80000);
    else if (samples == 4)
        supported = (word0 & PANEL0_MULTISAMPLE_4_BUFFER) != 0;
    // The configuration stays valid and listed, because configIsValid looks at neither field; only
    // criteria on caveat or conformance can exclude it.
    if (!supported) {
        config[CFG_EGL_CONFIG_CAVEAT] = EGL_NON_CONFORMANT_CONFIG;
        config[CFG_EGL_CONFORMANT] = 0;
        return;
    }
    config[CFG_EGL_CONFORMANT] = 7;
    // Slow applies only to a supported sample count and leaves the conformance at 7.
    bool slow = (samples == 2 && (word0 & PANEL0_MULTISAMPLE_100000)) ||
                (samples == 4 && (word0 & PANEL0_MULTISAMPLE_400000));
    config[CFG_EGL_CONFIG_CAVEAT] = slow ? EGL_SLOW_CONFIG : EGL_NONE;
}

}  // namespace

// The handle is not range-checked here, so callers must do it first: 37 would select multisample
// row 3, past the last one.
void configBuild(EglConfigRecord& config, EGLConfig handle, const PanelSettings* panel) {
    // Callers pass a record they have only declared, and attributes not assigned below must read
    // as 0.
    for (EGLint& value : config.values) value = 0;
    config[CFG_EGL_CONFIG_CAVEAT] = EGL_NONE;
    config[CFG_EGL_TRANSPARENT_TYPE] = EGL_NONE;
    config[CFG_EGL_TRANSPARENT_RED_VALUE] = -1;
    config[CFG_EGL_TRANSPARENT_GREEN_VALUE] = -1;
    config[CFG_EGL_TRANSPARENT_BLUE_VALUE] = -1;
    config[CFG_EGL_MAX_SWAP_INTERVAL] = 1;
    config[CFG_EGL_CONFORMANT] = 7;

    // A block of 12 is four colour rows times three depth rows. Handle 20 gives 19 / 12 = 1 (2
    // samples), (19 mod 12) / 3 = 2 (5-6-5) and 19 mod 3 = 1 (16-bit depth). Adding a row to a
    // table means changing these divisors and CONFIG_COUNT together.
    const MultisampleRow& ms = MULTISAMPLE_ROWS[(handle - 1) / 12];
    const ColourRow& colour = COLOUR_ROWS[((handle - 1) % 12) / 3];
    const DepthRow& depth = DEPTH_ROWS[(handle - 1) % 3];

    config[CFG_EGL_BUFFER_SIZE] = colour.bytesPerPixel * 8;
    config[CFG_EGL_RED_SIZE] = colour.red;
    config[CFG_EGL_GREEN_SIZE] = colour.green;
    config[CFG_EGL_BLUE_SIZE] = colour.blue;
    config[CFG_EGL_ALPHA_SIZE] = colour.alpha;
    config[CFG_EGL_BIND_TO_TEXTURE_RGB] = colour.bindRgb;
    config[CFG_EGL_BIND_TO_TEXTURE_RGBA] = colour.bindRgba;
    config[CFG_EGL_LUMINANCE_SIZE] = colour.luminance;
    config[CFG_EGL_RENDERABLE_TYPE] = colour.renderable;
    config[CFG_EGL_COLOR_BUFFER_TYPE] = colour.luminance ? EGL_LUMINANCE_BUFFER : EGL_RGB_BUFFER;
    config[CFG_EGL_DEPTH_SIZE] = depth.depth;
    config[CFG_EGL_STENCIL_SIZE] = depth.stencil;
    config[CFG_EGL_SAMPLE_BUFFERS] = ms.sampleBuffers;
    config[CFG_EGL_SAMPLES] = ms.samples;
    config[CFG_EGL_CONFIG_ID] = static_cast<EGLint>(handle);
    config[CFG_EGL_ALPHA_MASK_SIZE] = 8;
    config[CFG_EGL_SURFACE_TYPE] =
        surfaceTypeOf(colour.red, colour.green, colour.blue, colour.alpha);
    // This comes last because it overwrites the template's caveat and conformance.
    if (panel) applyPanel(config, ms.samples, panel->words[0]);
}

bool configIsValid(EGLConfig handle) {
    // The range test must precede configBuild, which indexes its tables with the handle. No panel
    // is needed, since neither value tested below depends on it.
    if (handle < 1 || handle > CONFIG_COUNT) return false;
    EglConfigRecord config;
    configBuild(config, handle, nullptr);
    return config[CFG_EGL_SURFACE_TYPE] != 0 && config[CFG_EGL_RENDERABLE_TYPE] != 0;
}

int configAttribIndex(EGLint attribute) {
    for (int i = 0; i < CONFIG_ATTRIBUTE_COUNT; ++i)
        if (ATTRIBUTES[i].attribute == attribute) return i;
    return -1;
}

EGLint configMaxPbufferSize(EGLConfig handle) {
    EglConfigRecord config;
    configBuild(config, handle, nullptr);
    EGLint renderable = config[CFG_EGL_RENDERABLE_TYPE];
    // A renderable mask of 0, or one with bits above the lowest three, gives a limit of 0.
    return renderable >= 1 && renderable <= 7 ? MAX_PBUFFER_SIZE : 0;
}

void configDefaultCriteria(EglConfigRecord& criteria) {
    for (int i = 0; i < CONFIG_ATTRIBUTE_COUNT; ++i)
        criteria.values[i] = ATTRIBUTES[i].defaultCriterion;
}

bool configMatches(const EglConfigRecord& config, const EglConfigRecord& criteria) {
    for (int i = 0; i < CONFIG_ATTRIBUTE_COUNT; ++i) {
        EGLint want = criteria.values[i];
        EGLint have = config.values[i];
        switch (ATTRIBUTES[i].rule) {
            case ATLEAST:
                // A wanted 16 accepts 16 and 24 but rejects 0.
                if (want != EGL_DONT_CARE && have < want) return false;
                break;
            case EXACT:
                if (want != EGL_DONT_CARE && have != want) return false;
                break;
            case LEVEL:
                if (have != want) return false;
                break;
            case MASK:
                // Every wanted bit must be present and extra bits do no harm: wanting 5 accepts 7
                // but rejects 4. Wanting 0 accepts anything.
                if (want != EGL_DONT_CARE && (have & want) != want) return false;
                break;
            case NONE: break;
        }
    }
    return true;
}

// Reduces the bitmap's format to three colour masks and compares their bit counts with the channel
// sizes. Mask positions and the alpha size are not compared.
bool configMatchesPixmap(const EglConfigRecord& config, const DIBSECTION& bitmap) {
    DWORD red = 0, green = 0, blue = 0;
    const BITMAPINFOHEADER& header = bitmap.dsBmih;
    if (header.biCompression == BI_BITFIELDS) {
        red = bitmap.dsBitfields[0];
        green = bitmap.dsBitfields[1];
        blue = bitmap.dsBitfields[2];
        if (!red || !green || !blue) return false;
    } else if (header.biCompression == BI_RGB) {
        // Uncompressed 16-bit bitmaps are 5-5-5 by GDI's definition, so a 5-6-5 bitmap can match
        // only through BI_BITFIELDS.
        if (header.biBitCount == 16) {
            red = 0x7C00, green = 0x3E0, blue = 0x1F;
        } else if (header.biBitCount == 32) {
            red = 0xFF0000, green = 0xFF00, blue = 0xFF;
        } else if (header.biBitCount == 8) {
            // Eight-bit bitmaps have no channel masks, so they are decided here by luminance and
            // skip the counts below.
            return header.biClrImportant == 256 && config[CFG_EGL_LUMINANCE_SIZE] == 8 &&
                   config[CFG_EGL_BUFFER_SIZE] == 8;
        } else {
            return false;
        }
    } else {
        return false;
    }
    // Masks 0xF800, 0x7E0 and 0x1F count 5, 6 and 5 bits. The total depth must agree too, so the
    // same masks in a 32-bit bitmap do not match a 16-bit configuration.
    return header.biBitCount == config[CFG_EGL_BUFFER_SIZE] &&
           std::popcount(red) == config[CFG_EGL_RED_SIZE] &&
           std::popcount(green) == config[CFG_EGL_GREEN_SIZE] &&
           std::popcount(blue) == config[CFG_EGL_BLUE_SIZE];
}

// --- Entry points ------------------------------------------------------------

EGLBoolean veglDrvAPI_eglGetConfigs(EGLDisplay dpy, EGLConfig* configs, EGLint size,
                                    EGLint* count) {
    Entry entry;
    if (!entry.open(dpy)) return EGL_FALSE;
    if (!entry.check(validateOutput(count))) return EGL_FALSE;
    // With an array, at most `size` handles are written (none for a size of
    // 0 or below); without one, every valid handle is counted.
    EGLint written = 0;
    for (EGLConfig handle = 1; handle <= CONFIG_COUNT; ++handle) {
        if (configs && written >= size) break;
        if (!configIsValid(handle)) continue;
        // Indexing by `written` keeps the array free of gaps when a handle is skipped.
        if (configs) configs[written] = handle;
        ++written;
    }
    *count = written;
    return EGL_TRUE;
}

EGLBoolean veglDrvAPI_eglGetConfigAttrib(EGLDisplay dpy, EGLConfig config, EGLint attribute,
                                         EGLint* value) {
    Entry entry;
    if (!entry.open(dpy)) return EGL_FALSE;
    if (!entry.check(validateGetConfigAttrib(config, value))) return EGL_FALSE;
    EGLint maxSize = configMaxPbufferSize(config);
    // configBuild does not fill in the pbuffer limits, so they are answered before the table
    // lookup.
    if (attribute == EGL_MAX_PBUFFER_WIDTH || attribute == EGL_MAX_PBUFFER_HEIGHT) {
        *value = maxSize;
        return EGL_TRUE;
    }
    if (attribute == EGL_MAX_PBUFFER_PIXELS) {
        *value = maxSize * maxSize;
        return EGL_TRUE;
    }
    int index = configAttribIndex(attribute);
    if (index < 0) {
        entry.fail(EGL_BAD_ATTRIBUTE);
        return EGL_FALSE;
    }
    EglConfigRecord record;
    // Passing the panel makes the reported caveat and conformance those of this display hardware.
    configBuild(record, config, entry.state->panel);
    *value = record.values[index];
    return EGL_TRUE;
}

EGLBoolean veglDrvAPI_eglChooseConfig(EGLDisplay dpy, const EGLint* attribs, EGLConfig* configs,
                                      EGLint size, EGLint* count) {
    Entry entry;
    if (!entry.open(dpy)) return EGL_FALSE;
    ConfigCriteria criteria;
    if (!entry.check(validateChooseConfig(attribs, count, criteria))) return EGL_FALSE;
    // Handle order, no sorting; with an array, at most `size` handles.
    EGLint written = 0;
    for (EGLConfig handle = 1; handle <= CONFIG_COUNT; ++handle) {
        if (configs && written >= size) break;
        if (!configIsValid(handle)) continue;
        EglConfigRecord config;
        // The panel must be applied before matching, so that criteria see the adjusted values:
        // without PANEL0_MULTISAMPLE_4_BUFFER, a 4-sample configuration is compared with a
        // conformance of 0.
        configBuild(config, handle, entry.state->panel);
        if (!configMatches(config, criteria.record)) continue;
        // The pixmap description is read only when the criteria say they have one.
        if (criteria.havePixmap && !configMatchesPixmap(config, criteria.pixmap)) continue;
        if (configs) configs[written] = handle;
        ++written;
    }
    *count = written;
    // Finding no match is still a success, with a count of 0.
    return EGL_TRUE;
}

}  // namespace egl
