// The configuration catalogue and eglGetConfigs, eglGetConfigAttrib and
// eglChooseConfig, through the library's exports.

#include <algorithm>
#include <numeric>

#include "EglTestSupport.h"

namespace egltest {
namespace {

// The 29 attributes of a configuration in record order.
// clang-format off
constexpr EGLint ATTRIBUTES[29] = {
    EGL_BUFFER_SIZE,          EGL_ALPHA_SIZE,          EGL_BLUE_SIZE,            EGL_GREEN_SIZE,
    EGL_RED_SIZE,             EGL_CONFIG_CAVEAT,       EGL_CONFIG_ID,            EGL_DEPTH_SIZE,
    EGL_LEVEL,                EGL_NATIVE_RENDERABLE,   EGL_NATIVE_VISUAL_TYPE,   EGL_NATIVE_VISUAL_ID,
    EGL_SAMPLE_BUFFERS,       EGL_SAMPLES,             EGL_STENCIL_SIZE,         EGL_SURFACE_TYPE,
    EGL_TRANSPARENT_TYPE,     EGL_TRANSPARENT_RED_VALUE, EGL_TRANSPARENT_GREEN_VALUE, EGL_TRANSPARENT_BLUE_VALUE,
    EGL_BIND_TO_TEXTURE_RGB,  EGL_BIND_TO_TEXTURE_RGBA, EGL_MIN_SWAP_INTERVAL,   EGL_MAX_SWAP_INTERVAL,
    EGL_LUMINANCE_SIZE,       EGL_COLOR_BUFFER_TYPE,   EGL_RENDERABLE_TYPE,      EGL_ALPHA_MASK_SIZE,
    EGL_CONFORMANT,
};
// clang-format on

struct CaveatConformance {
    // Holds the value of EGL_CONFIG_CAVEAT. The table uses 0x3038 (EGL_NONE), 0x3050
    // (EGL_SLOW_CONFIG) and 0x3051 (EGL_NON_CONFORMANT_CONFIG).
    EGLint caveat;
    // Holds the EGL_CONFORMANT mask. In the table it is 0 exactly where the caveat is 0x3051 and 7
    // elsewhere, so the two fields have to change together.
    EGLint conformant;
};

// One row per handle: its 29 values on a panel with no multisample bits,
// and caveat and conformance on the two panels of PANELS.
struct GoldenRow {
    // Equals the row's EGL_CONFIG_ID, values[6], and is the row's position plus one. Handles
    // therefore run from 1 to 36, and 0 is never a valid one.
    EGLConfig handle;
    // Entry i belongs to ATTRIBUTES[i], so the two arrays must be reordered together. Across the
    // rows, depth and stencil change fastest (0/0, 16/0, 24/8), then the colour layout (4444,
    // 5551, 565, 8888), then the samples (0, 2, 4). A handle is thus 1 + 12 * sample step + 3 *
    // layout step + depth step: 2 samples, 5551 and depth 16 give 1 + 12 + 3 + 1 = 17. The
    // expected lists further down follow from this layout.
    EGLint values[29];
    // Indexed like PANELS. Rows 1 to 12 have no sample buffers and read the same on both panels,
    // while the multisampled rows differ between them.
    CaveatConformance onPanel[2];
};

// 2-sample buffers supported and slow, 4-sample supported; and 2-sample
// switched off by 0x80000, 4-sample supported and slow.
constexpr DWORD PANELS[2] = {0x1900000, 0x1C80000};

// clang-format off
constexpr GoldenRow GOLDEN[36] = {
    { 1, {16, 4, 4, 4, 4, 0x3038, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x425, 0x3038, -1, -1, -1, 0, 0, 0, 1, 0, 0x308e, 7, 8, 7}, {{0x3038, 7}, {0x3038, 7}}},
    { 2, {16, 4, 4, 4, 4, 0x3038, 2, 16, 0, 0, 0, 0, 0, 0, 0, 0x425, 0x3038, -1, -1, -1, 0, 0, 0, 1, 0, 0x308e, 7, 8, 7}, {{0x3038, 7}, {0x3038, 7}}},
    { 3, {16, 4, 4, 4, 4, 0x3038, 3, 24, 0, 0, 0, 0, 0, 0, 8, 0x425, 0x3038, -1, -1, -1, 0, 0, 0, 1, 0, 0x308e, 7, 8, 7}, {{0x3038, 7}, {0x3038, 7}}},
    { 4, {16, 1, 5, 5, 5, 0x3038, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0x425, 0x3038, -1, -1, -1, 0, 0, 0, 1, 0, 0x308e, 7, 8, 7}, {{0x3038, 7}, {0x3038, 7}}},
    { 5, {16, 1, 5, 5, 5, 0x3038, 5, 16, 0, 0, 0, 0, 0, 0, 0, 0x425, 0x3038, -1, -1, -1, 0, 0, 0, 1, 0, 0x308e, 7, 8, 7}, {{0x3038, 7}, {0x3038, 7}}},
    { 6, {16, 1, 5, 5, 5, 0x3038, 6, 24, 0, 0, 0, 0, 0, 0, 8, 0x425, 0x3038, -1, -1, -1, 0, 0, 0, 1, 0, 0x308e, 7, 8, 7}, {{0x3038, 7}, {0x3038, 7}}},
    { 7, {16, 0, 5, 6, 5, 0x3038, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0x425, 0x3038, -1, -1, -1, 0, 0, 0, 1, 0, 0x308e, 7, 8, 7}, {{0x3038, 7}, {0x3038, 7}}},
    { 8, {16, 0, 5, 6, 5, 0x3038, 8, 16, 0, 0, 0, 0, 0, 0, 0, 0x425, 0x3038, -1, -1, -1, 0, 0, 0, 1, 0, 0x308e, 7, 8, 7}, {{0x3038, 7}, {0x3038, 7}}},
    { 9, {16, 0, 5, 6, 5, 0x3038, 9, 24, 0, 0, 0, 0, 0, 0, 8, 0x425, 0x3038, -1, -1, -1, 0, 0, 0, 1, 0, 0x308e, 7, 8, 7}, {{0x3038, 7}, {0x3038, 7}}},
    {10, {32, 8, 8, 8, 8, 0x3038, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0x465, 0x3038, -1, -1, -1, 1, 1, 0, 1, 0, 0x308e, 7, 8, 7}, {{0x3038, 7}, {0x3038, 7}}},
    {11, {32, 8, 8, 8, 8, 0x3038, 11, 16, 0, 0, 0, 0, 0, 0, 0, 0x465, 0x3038, -1, -1, -1, 1, 1, 0, 1, 0, 0x308e, 7, 8, 7}, {{0x3038, 7}, {0x3038, 7}}},
    {12, {32, 8, 8, 8, 8, 0x3038, 12, 24, 0, 0, 0, 0, 0, 0, 8, 0x465, 0x3038, -1, -1, -1, 1, 1, 0, 1, 0, 0x308e, 7, 8, 7}, {{0x3038, 7}, {0x3038, 7}}},
    {13, {16, 4, 4, 4, 4, 0x3051, 13, 0, 0, 0, 0, 0, 1, 2, 0, 0x425, 0x3038, -1, -1, -1, 0, 0, 0, 1, 0, 0x308e, 7, 8, 0}, {{0x3050, 7}, {0x3051, 0}}},
    {14, {16, 4, 4, 4, 4, 0x3051, 14, 16, 0, 0, 0, 0, 1, 2, 0, 0x425, 0x3038, -1, -1, -1, 0, 0, 0, 1, 0, 0x308e, 7, 8, 0}, {{0x3050, 7}, {0x3051, 0}}},
    {15, {16, 4, 4, 4, 4, 0x3051, 15, 24, 0, 0, 0, 0, 1, 2, 8, 0x425, 0x3038, -1, -1, -1, 0, 0, 0, 1, 0, 0x308e, 7, 8, 0}, {{0x3050, 7}, {0x3051, 0}}},
    {16, {16, 1, 5, 5, 5, 0x3051, 16, 0, 0, 0, 0, 0, 1, 2, 0, 0x425, 0x3038, -1, -1, -1, 0, 0, 0, 1, 0, 0x308e, 7, 8, 0}, {{0x3050, 7}, {0x3051, 0}}},
    {17, {16, 1, 5, 5, 5, 0x3051, 17, 16, 0, 0, 0, 0, 1, 2, 0, 0x425, 0x3038, -1, -1, -1, 0, 0, 0, 1, 0, 0x308e, 7, 8, 0}, {{0x3050, 7}, {0x3051, 0}}},
    {18, {16, 1, 5, 5, 5, 0x3051, 18, 24, 0, 0, 0, 0, 1, 2, 8, 0x425, 0x3038, -1, -1, -1, 0, 0, 0, 1, 0, 0x308e, 7, 8, 0}, {{0x3050, 7}, {0x3051, 0}}},
    {19, {16, 0, 5, 6, 5, 0x3051, 19, 0, 0, 0, 0, 0, 1, 2, 0, 0x425, 0x3038, -1, -1, -1, 0, 0, 0, 1, 0, 0x308e, 7, 8, 0}, {{0x3050, 7}, {0x3051, 0}}},
    {20, {16, 0, 5, 6, 5, 0x3051, 20, 16, 0, 0, 0, 0, 1, 2, 0, 0x425, 0x3038, -1, -1, -1, 0, 0, 0, 1, 0, 0x308e, 7, 8, 0}, {{0x3050, 7}, {0x3051, 0}}},
    {21, {16, 0, 5, 6, 5, 0x3051, 21, 24, 0, 0, 0, 0, 1, 2, 8, 0x425, 0x3038, -1, -1, -1, 0, 0, 0, 1, 0, 0x308e, 7, 8, 0}, {{0x3050, 7}, {0x3051, 0}}},
    {22, {32, 8, 8, 8, 8, 0x3051, 22, 0, 0, 0, 0, 0, 1, 2, 0, 0x465, 0x3038, -1, -1, -1, 1, 1, 0, 1, 0, 0x308e, 7, 8, 0}, {{0x3050, 7}, {0x3051, 0}}},
    {23, {32, 8, 8, 8, 8, 0x3051, 23, 16, 0, 0, 0, 0, 1, 2, 0, 0x465, 0x3038, -1, -1, -1, 1, 1, 0, 1, 0, 0x308e, 7, 8, 0}, {{0x3050, 7}, {0x3051, 0}}},
    {24, {32, 8, 8, 8, 8, 0x3051, 24, 24, 0, 0, 0, 0, 1, 2, 8, 0x465, 0x3038, -1, -1, -1, 1, 1, 0, 1, 0, 0x308e, 7, 8, 0}, {{0x3050, 7}, {0x3051, 0}}},
    {25, {16, 4, 4, 4, 4, 0x3051, 25, 0, 0, 0, 0, 0, 1, 4, 0, 0x425, 0x3038, -1, -1, -1, 0, 0, 0, 1, 0, 0x308e, 7, 8, 0}, {{0x3038, 7}, {0x3050, 7}}},
    {26, {16, 4, 4, 4, 4, 0x3051, 26, 16, 0, 0, 0, 0, 1, 4, 0, 0x425, 0x3038, -1, -1, -1, 0, 0, 0, 1, 0, 0x308e, 7, 8, 0}, {{0x3038, 7}, {0x3050, 7}}},
    {27, {16, 4, 4, 4, 4, 0x3051, 27, 24, 0, 0, 0, 0, 1, 4, 8, 0x425, 0x3038, -1, -1, -1, 0, 0, 0, 1, 0, 0x308e, 7, 8, 0}, {{0x3038, 7}, {0x3050, 7}}},
    {28, {16, 1, 5, 5, 5, 0x3051, 28, 0, 0, 0, 0, 0, 1, 4, 0, 0x425, 0x3038, -1, -1, -1, 0, 0, 0, 1, 0, 0x308e, 7, 8, 0}, {{0x3038, 7}, {0x3050, 7}}},
    {29, {16, 1, 5, 5, 5, 0x3051, 29, 16, 0, 0, 0, 0, 1, 4, 0, 0x425, 0x3038, -1, -1, -1, 0, 0, 0, 1, 0, 0x308e, 7, 8, 0}, {{0x3038, 7}, {0x3050, 7}}},
    {30, {16, 1, 5, 5, 5, 0x3051, 30, 24, 0, 0, 0, 0, 1, 4, 8, 0x425, 0x3038, -1, -1, -1, 0, 0, 0, 1, 0, 0x308e, 7, 8, 0}, {{0x3038, 7}, {0x3050, 7}}},
    {31, {16, 0, 5, 6, 5, 0x3051, 31, 0, 0, 0, 0, 0, 1, 4, 0, 0x425, 0x3038, -1, -1, -1, 0, 0, 0, 1, 0, 0x308e, 7, 8, 0}, {{0x3038, 7}, {0x3050, 7}}},
    {32, {16, 0, 5, 6, 5, 0x3051, 32, 16, 0, 0, 0, 0, 1, 4, 0, 0x425, 0x3038, -1, -1, -1, 0, 0, 0, 1, 0, 0x308e, 7, 8, 0}, {{0x3038, 7}, {0x3050, 7}}},
    {33, {16, 0, 5, 6, 5, 0x3051, 33, 24, 0, 0, 0, 0, 1, 4, 8, 0x425, 0x3038, -1, -1, -1, 0, 0, 0, 1, 0, 0x308e, 7, 8, 0}, {{0x3038, 7}, {0x3050, 7}}},
    {34, {32, 8, 8, 8, 8, 0x3051, 34, 0, 0, 0, 0, 0, 1, 4, 0, 0x465, 0x3038, -1, -1, -1, 1, 1, 0, 1, 0, 0x308e, 7, 8, 0}, {{0x3038, 7}, {0x3050, 7}}},
    {35, {32, 8, 8, 8, 8, 0x3051, 35, 16, 0, 0, 0, 0, 1, 4, 0, 0x465, 0x3038, -1, -1, -1, 1, 1, 0, 1, 0, 0x308e, 7, 8, 0}, {{0x3038, 7}, {0x3050, 7}}},
    {36, {32, 8, 8, 8, 8, 0x3051, 36, 24, 0, 0, 0, 0, 1, 4, 8, 0x465, 0x3038, -1, -1, -1, 1, 1, 0, 1, 0, 0x308e, 7, 8, 0}, {{0x3038, 7}, {0x3050, 7}}},
};
// clang-format on

using EglConfigTest = EglModuleTest;

// Every value of every configuration, with and without the panel bits that
// change caveat and conformance.
TEST_F(EglConfigTest, CatalogueTable) {
    EGLDisplay display = initialisedDisplay();
    // This first pass runs before the test writes a panel word, so the multisampled rows are
    // expected to be non-conformant here.
    for (const GoldenRow& row : GOLDEN)
        for (int i = 0; i < 29; ++i) {
            // 0x7777 occurs nowhere in the table, so a call that reports success without storing a
            // value fails the comparison below.
            EGLint value = 0x7777;
            // A refused attribute ends the test because there is no value to compare, whereas a
            // wrong value is recorded and the loop goes on to show further mismatches.
            ASSERT_EQ(egl.eglGetConfigAttrib(display, row.handle, ATTRIBUTES[i], &value), EGL_TRUE);
            EXPECT_EQ(value, row.values[i])
                << "config " << row.handle << " attribute 0x" << std::hex << ATTRIBUTES[i];
        }
    for (int panel = 0; panel < 2; ++panel) {
        // The word changes after the display was initialised. The expectations hold only if caveat
        // and conformance follow the current panel word and are not fixed at initialisation.
        host::panelSettings().words[0] = PANELS[panel];
        for (const GoldenRow& row : GOLDEN) {
            // The return values of the two queries are not checked. No row expects a caveat of 0,
            // so a query that stores nothing still shows up in the caveat comparison.
            EGLint caveat = 0, conformant = 0;
            egl.eglGetConfigAttrib(display, row.handle, EGL_CONFIG_CAVEAT, &caveat);
            egl.eglGetConfigAttrib(display, row.handle, EGL_CONFORMANT, &conformant);
            // Handle 13, a 2-sample row, must read 0x3050 with conformance 7 on panel 0, and
            // 0x3051 with 0 on panel 1. Handle 25, a 4-sample row, goes from 0x3038 to 0x3050 and
            // keeps 7.
            EXPECT_EQ(caveat, row.onPanel[panel].caveat)
                << "config " << row.handle << " panel " << panel;
            EXPECT_EQ(conformant, row.onPanel[panel].conformant)
                << "config " << row.handle << " panel " << panel;
        }
    }
}

// The pbuffer limits are answered by eglGetConfigAttrib only.
TEST_F(EglConfigTest, PbufferLimits) {
    EGLDisplay display = initialisedDisplay();
    EGLint value = 0;
    // The width is asked of the last handle and the height of the first, which have different
    // colour depths, yet both expect 2048.
    EXPECT_EQ(egl.eglGetConfigAttrib(display, 36, EGL_MAX_PBUFFER_WIDTH, &value), EGL_TRUE);
    EXPECT_EQ(value, 2048);
    EXPECT_EQ(egl.eglGetConfigAttrib(display, 1, EGL_MAX_PBUFFER_HEIGHT, &value), EGL_TRUE);
    EXPECT_EQ(value, 2048);
    EXPECT_EQ(egl.eglGetConfigAttrib(display, 1, EGL_MAX_PBUFFER_PIXELS, &value), EGL_TRUE);
    // The pixel limit is the full product of both sides, 4194304, so a pbuffer of the largest
    // width and height stays within it.
    EXPECT_EQ(value, 2048 * 2048);
    const EGLint list[] = {EGL_MAX_PBUFFER_WIDTH, 100, EGL_NONE};
    // The count starts at a value no successful call returns, which shows below that a refused
    // list leaves the caller's variable alone.
    EGLint count = -1;
    // A null array with size 0 merely asks for the number of matches, but the attribute list is
    // still checked and can fail the call.
    EXPECT_EQ(egl.eglChooseConfig(display, list, nullptr, 0, &count), EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_ATTRIBUTE);
    EXPECT_EQ(count, -1);
}

// The meaning of the count depends on the array: with a null array it is the size of the
// catalogue, with a real one the number of handles written.
TEST_F(EglConfigTest, GetConfigsCountsAndStopsAtSize) {
    EGLDisplay display = initialisedDisplay();
    EGLint count = -1;
    ASSERT_EQ(egl.eglGetConfigs(display, nullptr, 0, &count), EGL_TRUE);
    EXPECT_EQ(count, 36);
    // Four entries more than the catalogue holds, so there is room to see whether anything is
    // written after the last handle.
    EGLConfig configs[40];
    std::fill(std::begin(configs), std::end(configs), 0xEEEEu);
    // Size 0 with a real array is not a request for the total: the count is 0 here, where the null
    // array above gave 36.
    ASSERT_EQ(egl.eglGetConfigs(display, configs, 0, &count), EGL_TRUE);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(configs[0], 0xEEEEu);
    // Handles 1 to 5 land in entries 0 to 4, so entry 5 is the first that must keep its fill
    // value.
    ASSERT_EQ(egl.eglGetConfigs(display, configs, 5, &count), EGL_TRUE);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(configs[4], 5u);
    EXPECT_EQ(configs[5], 0xEEEEu);
    // A size above the catalogue is cut to 36. The array is not refilled between calls, but entry
    // 36 lies past the end in all of them and must still hold the fill value.
    ASSERT_EQ(egl.eglGetConfigs(display, configs, 40, &count), EGL_TRUE);
    EXPECT_EQ(count, 36);
    EXPECT_EQ(configs[35], 36u);
    EXPECT_EQ(configs[36], 0xEEEEu);
}

// A negative size with an array writes nothing (it used to write all 36).
TEST_F(EglConfigTest, NegativeSizeWritesNothing) {
    EGLDisplay display = initialisedDisplay();
    // Handles are stored from entry 0 upwards, so a negative size wrongly taken as a large one
    // would change these words first.
    EGLConfig guard[4] = {0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE};
    EGLint count = -1;
    ASSERT_EQ(egl.eglGetConfigs(display, guard, -1, &count), EGL_TRUE);
    EXPECT_EQ(count, 0);
    // A null attribute list is accepted and means the default criteria, which the whole catalogue
    // meets. The count of 0 therefore comes from the size and not from a lack of matches.
    ASSERT_EQ(egl.eglChooseConfig(display, nullptr, guard, -5, &count), EGL_TRUE);
    EXPECT_EQ(count, 0);
    for (EGLConfig word : guard) EXPECT_EQ(word, 0xEEEEu);
}

// Lets a case spell out its handles in braces. handles({}) is an empty vector and stands for a
// call that succeeds with no match.
std::vector<EGLConfig> handles(std::initializer_list<EGLConfig> list) { return list; }

// Both ends are included, so range(25, 36) has 36 - 25 + 1 = 12 handles. The first must not be
// greater than the last.
std::vector<EGLConfig> range(EGLConfig first, EGLConfig last) {
    std::vector<EGLConfig> out(last - first + 1);
    std::iota(out.begin(), out.end(), first);
    return out;
}

struct ChooseCase {
    // Becomes part of the GoogleTest name, so it has to be unique among the cases and made of
    // letters, digits and underscores.
    const char* name;
    // Stored in panel word 0 before the display is initialised. With 0 the multisampled
    // configurations carry the non-conformant caveat; the cases on caveats set other bits.
    DWORD panelWord0;
    // Name and value pairs in one flat list. EGL_NONE may also appear as a value: "caveatNone"
    // ends with it, and the terminator added by the test then stands in the next name position.
    std::vector<EGLint> attributes;  // without the closing EGL_NONE
    // Compared element by element, so the handles must be listed in ascending order and not merely
    // be the right set.
    std::vector<EGLConfig> expected;
};

// WithParamInterface adds GetParam to the module fixture. TestWithParam would not do here, because
// it brings its own ::testing::Test base beside the one EglModuleTest already has.
class EglChooseConfigTest : public EglModuleTest,
                            public ::testing::WithParamInterface<ChooseCase> {};

// Matches are answered in handle order (there is no sorting), within size.
TEST_P(EglChooseConfigTest, AnswersMatchesInHandleOrder) {
    host::panelSettings().words[0] = GetParam().panelWord0;
    EGLDisplay display = initialisedDisplay();
    // GetParam returns a constant reference, so the list is copied before the terminator is added.
    // An empty case becomes a list holding just EGL_NONE.
    std::vector<EGLint> list = GetParam().attributes;
    list.push_back(EGL_NONE);
    // Has room for the whole catalogue, so no match is cut off and the count is the full number of
    // matches.
    EGLConfig configs[36] = {};
    EGLint count = -1;
    ASSERT_EQ(egl.eglChooseConfig(display, list.data(), configs, 36, &count), EGL_TRUE);
    EXPECT_EQ(std::vector<EGLConfig>(configs, configs + count), GetParam().expected);
    EGLint counted = -1;
    // The same list with a null array must report the same number, which is how an application
    // learns the array size it needs.
    ASSERT_EQ(egl.eglChooseConfig(display, list.data(), nullptr, 0, &counted), EGL_TRUE);
    EXPECT_EQ(counted, count);
}

// Sizes are minimums: "alpha1depth24" starts from every third handle and loses 9, 21 and 33, whose
// 565 layout has no alpha. Surface types are masks whose requested bits must all be present: 0x465
// of the 8888 rows has the premultiplied-alpha bit 0x40, 0x425 of the others does not, and neither
// has the pixmap bit. An id is one more criterion, so id 1 with red 5 finds nothing, as that row
// has red 4. EGL_DONT_CARE lifts the criterion for red, but for the level it is compared as -1
// with 0 and excludes everything.
INSTANTIATE_TEST_SUITE_P(
    Criteria, EglChooseConfigTest,
    ::testing::Values(
        ChooseCase{"defaults", 0, {}, range(1, 36)},
        ChooseCase{"red8", 0, {EGL_RED_SIZE, 8}, handles({10, 11, 12, 22, 23, 24, 34, 35, 36})},
        ChooseCase{"red4green4blue4",
                   0,
                   {EGL_RED_SIZE, 4, EGL_GREEN_SIZE, 4, EGL_BLUE_SIZE, 4},
                   range(1, 36)},
        ChooseCase{"green6",
                   0,
                   {EGL_GREEN_SIZE, 6},
                   handles({7, 8, 9, 10, 11, 12, 19, 20, 21, 22, 23, 24, 31, 32, 33, 34, 35, 36})},
        ChooseCase{"alpha1depth24",
                   0,
                   {EGL_ALPHA_SIZE, 1, EGL_DEPTH_SIZE, 24},
                   handles({3, 6, 12, 15, 18, 24, 27, 30, 36})},
        ChooseCase{"dontCareRed", 0, {EGL_RED_SIZE, EGL_DONT_CARE, EGL_SAMPLES, 4}, range(25, 36)},
        ChooseCase{"exactId", 0, {EGL_CONFIG_ID, 17}, handles({17})},
        ChooseCase{"idDoesNotOverride", 0, {EGL_CONFIG_ID, 1, EGL_RED_SIZE, 5}, handles({})},
        ChooseCase{"pbufferOnly", 0, {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT}, range(1, 36)},
        ChooseCase{"preAlpha",
                   0,
                   {EGL_SURFACE_TYPE, EGL_VG_ALPHA_FORMAT_PRE_BIT | EGL_WINDOW_BIT},
                   handles({10, 11, 12, 22, 23, 24, 34, 35, 36})},
        ChooseCase{"pixmap", 0, {EGL_SURFACE_TYPE, EGL_PIXMAP_BIT}, handles({})},
        ChooseCase{
            "anySurface", 0, {EGL_SURFACE_TYPE, EGL_DONT_CARE, EGL_CONFIG_ID, 2}, handles({2})},
        ChooseCase{"caveatNone", 0, {EGL_SAMPLES, 2, EGL_CONFIG_CAVEAT, EGL_NONE}, handles({})},
        ChooseCase{"caveatNonConformant",
                   0,
                   {EGL_SAMPLES, 4, EGL_CONFIG_CAVEAT, EGL_NON_CONFORMANT_CONFIG},
                   range(25, 36)},
        ChooseCase{"fourSamplesOnPanel",
                   0x1000000,
                   {EGL_SAMPLES, 4, EGL_CONFIG_CAVEAT, EGL_NONE},
                   range(25, 36)},
        ChooseCase{"slowTwoSamples", 0x900000, {EGL_CONFIG_CAVEAT, EGL_SLOW_CONFIG}, range(13, 24)},
        ChooseCase{"luminance", 0, {EGL_COLOR_BUFFER_TYPE, EGL_LUMINANCE_BUFFER}, handles({})},
        ChooseCase{"levelAlwaysCompared", 0, {EGL_LEVEL, EGL_DONT_CARE}, handles({})},
        ChooseCase{"renderableNotCompared",
                   0,
                   {EGL_RENDERABLE_TYPE, 0x40, EGL_CONFORMANT, 0x40},
                   range(1, 36)},
        ChooseCase{"transparentValuesIgnored", 0, {EGL_TRANSPARENT_RED_VALUE, 5}, range(1, 36)},
        ChooseCase{"pixmapDontCare",
                   0,
                   {EGL_MATCH_NATIVE_PIXMAP, EGL_DONT_CARE, EGL_BUFFER_SIZE, 32},
                   handles({10, 11, 12, 22, 23, 24, 34, 35, 36})}),
    [](const ::testing::TestParamInfo<ChooseCase>& param) { return param.param.name; });

// EGL_MATCH_NATIVE_PIXMAP takes a host bitmap through the platform's
// checked description: 16-bit BI_RGB is 5-5-5, 32-bit is 8-8-8, masks count.
TEST_F(EglConfigTest, MatchNativePixmapAgainstHostBitmaps) {
    EGLDisplay display = initialisedDisplay();
    struct Case {
        HBITMAP bitmap;
        std::vector<EGLConfig> expected;
    };
    // Created without masks, so the 5-5-5 default applies and the 5551 rows match: 4 to 6, then
    // the same layout 12 and 24 handles later for 2 and 4 samples.
    HBITMAP rgb16 = host::createTestBitmap(8, 8, 16);
    HBITMAP rgb32 = host::createTestBitmap(8, 8, 32);
    // The masks cover 5, 6 and 5 bits (0xF800, 0x7E0, 0x1F), so at the same 16 bits per pixel this
    // bitmap selects the 565 rows instead of the 5551 rows.
    HBITMAP masks565 = host::createTestBitmap(8, 8, 16, BI_BITFIELDS, 0xF800, 0x7E0, 0x1F);
    // A genuine bitmap whose format no configuration has. The call must succeed with a count of 0,
    // unlike the handles further down that name no bitmap.
    HBITMAP rgb8 = host::createTestBitmap(8, 8, 8);
    const Case cases[] = {
        {rgb16, {4, 5, 6, 16, 17, 18, 28, 29, 30}},
        {rgb32, {10, 11, 12, 22, 23, 24, 34, 35, 36}},
        {masks565, {7, 8, 9, 19, 20, 21, 31, 32, 33}},
        {rgb8, {}},
    };
    for (const Case& c : cases) {
        const EGLint list[] = {EGL_MATCH_NATIVE_PIXMAP, handleAttribute(c.bitmap), EGL_NONE};
        EGLConfig configs[36] = {};
        EGLint count = -1;
        ASSERT_EQ(egl.eglChooseConfig(display, list, configs, 36, &count), EGL_TRUE);
        EXPECT_EQ(std::vector<EGLConfig>(configs, configs + count), c.expected);
    }
    // A handle that names no bitmap is refused without being touched.
    HWND window = host::createTestWindow(0, 0, 10, 10);
    // One value is an arbitrary number and the other a live window, so an existing handle of the
    // wrong kind has to be refused as well.
    for (EGLint bogus : {0x12345678, handleAttribute(window)}) {
        const EGLint list[] = {EGL_MATCH_NATIVE_PIXMAP, bogus, EGL_NONE};
        EGLint count = -1;
        EXPECT_EQ(egl.eglChooseConfig(display, list, nullptr, 0, &count), EGL_FALSE);
        EXPECT_EQ(error(), EGL_BAD_ATTRIBUTE);
        // The refusal comes before any result is stored, so the count keeps its starting value.
        EXPECT_EQ(count, -1);
    }
    for (HBITMAP bitmap : {rgb16, rgb32, masks565, rgb8}) DeleteObject(bitmap);
    host::destroyTestWindow(window);
}

// A short array takes the first matches in handle order.
TEST_F(EglConfigTest, ShortArrayTakesFirstMatches) {
    EGLDisplay display = initialisedDisplay();
    // Nine configurations have 8 bits of red, more than the size of 2 passed below.
    const EGLint list[] = {EGL_RED_SIZE, 8, EGL_NONE};
    // One entry longer than the size passed, so the third shows whether the call stops in time.
    EGLConfig configs[3] = {};
    EGLint count = -1;
    ASSERT_EQ(egl.eglChooseConfig(display, list, configs, 2, &count), EGL_TRUE);
    // The count is the number of handles written and not the nine that match; the full number
    // takes a call with a null array.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(configs[0], 10u);
    EXPECT_EQ(configs[1], 11u);
    // Handles start at 1, so a 0 here means that the entry was never written.
    EXPECT_EQ(configs[2], 0u);
}

}  // namespace
}  // namespace egltest
