// Fixed-function constants: the per-draw values of the vertex layout's
// constants and of the pixel program's constants, and the defined
// float-to-fixed conversion.
#include <gtest/gtest.h>

#include <vector>

#include <bit>
#include <cmath>
#include <iterator>
#include <limits>

#include "tools/fftprograms/FftTestPrograms.h"
#include "tools/fftprograms/FftTestState.h"
#include "driver/fft/FftConstants.h"

namespace d3dm::fft::testing {
namespace {

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

TEST(FixedConversion, SaturatesAndKeepsExactValues) {
    EXPECT_EQ(floatToFixed16(1.0f), 0x10000);
    EXPECT_EQ(floatToFixed16(-2.5f), -0x28000);
    EXPECT_EQ(floatToFixed16(std::numeric_limits<float>::quiet_NaN()), 0);
    EXPECT_EQ(floatToFixed16(1.0e10f), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(floatToFixed16(-std::numeric_limits<float>::infinity()),
              std::numeric_limits<int32_t>::min());
    EXPECT_EQ(floatToFixed16(1.0e-30f), 0);
    EXPECT_EQ(fixed16ToFloat(0x8000), 0.5f);
    EXPECT_EQ(fixed16ToFloat(0), 0.0f);
}

// The matrix-wide conversions agree with the scalar ones bit for bit, on
// the edges of the range, NaN, infinities, signed zeros and denormals.
TEST(FixedConversion, MatrixFormsMatchTheScalarForms) {
    const float inf = std::numeric_limits<float>::infinity();
    const float edges[] = {0.0f,
                           -0.0f,
                           1.0f,
                           -2.5f,
                           std::numeric_limits<float>::quiet_NaN(),
                           -std::numeric_limits<float>::quiet_NaN(),
                           inf,
                           -inf,
                           32767.998f,
                           32768.0f,
                           -32768.0f,
                           -32768.004f,
                           1.0e-30f,
                           std::numeric_limits<float>::denorm_min(),
                           -1.5259e-5f,
                           std::bit_cast<float>(0x46FFFFFFu),
                           std::bit_cast<float>(0xC7000001u),
                           123.456f};
    constexpr int COUNT = sizeof edges / sizeof edges[0];
    for (int start = 0; start < COUNT; ++start) {
        float in[16];
        for (int i = 0; i < 16; ++i) in[i] = edges[(start + i) % COUNT];
        int32_t fixed[16];
        floatsToFixed16(in, fixed);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(fixed[i], floatToFixed16(in[i])) << in[i];
    }
    // Matrices of values inside the range alone, and the same with one
    // value beyond it (or NaN) at each place in turn.
    float inside[COUNT];
    int insideCount = 0;
    for (float e : edges)
        if (e == e && e * 65536.0f >= -2147483648.0f && e * 65536.0f < 2147483648.0f)
            inside[insideCount++] = e;
    ASSERT_GE(insideCount, 8);
    for (int start = 0; start < insideCount; ++start) {
        for (int outside = -1; outside < 16; ++outside) {
            float in[16];
            for (int i = 0; i < 16; ++i) in[i] = inside[(start + i) % insideCount];
            const float beyond[] = {inf, -inf, std::numeric_limits<float>::quiet_NaN(), 40000.0f,
                                    -32768.004f};
            if (outside >= 0) in[outside] = beyond[(start + outside) % 5];
            int32_t fixed[16];
            floatsToFixed16(in, fixed);
            for (int i = 0; i < 16; ++i)
                EXPECT_EQ(fixed[i], floatToFixed16(in[i])) << start << " " << outside << " " << i;
        }
    }
    const int32_t words[16] = {0,         1,          -1,     0x10000,    -0x10000,   INT32_MAX,
                               INT32_MIN, 0x7FFFFFC0, 0x8001, 0x00FFFFFF, 0x01000001, -0x01000001,
                               12345678,  -7,         65535,  -65537};
    float floats[16];
    fixed16sToFloats(words, floats);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(bits(floats[i]), bits(fixed16ToFloat(words[i]))) << i;
}

// What changed after a stamp, against the log read entry by entry: entry
// clock % size holds bit (clock % size), so the answer names exactly the
// steps it gathered. A stamp at the clock gathers nothing; a stamp of 0, one
// the log no longer reaches, or a state without a log gives all the bits
// asked for.
TEST(ChangeLog, ChangedSinceGathersTheStepsAfterAStamp) {
    uint32_t log[CHANGE_LOG_SIZE];
    for (uint32_t i = 0; i < CHANGE_LOG_SIZE; ++i) log[i] = 1u << i;
    FixedFunctionState state;
    state.changeLog = log;
    const uint32_t asked = 0xFFFFu & ~(1u << 5);
    for (uint64_t clock : {uint64_t{1}, uint64_t{2}, uint64_t{15}, uint64_t{16}, uint64_t{17},
                           uint64_t{40}, uint64_t{0x100000003}}) {
        state.changeClock = clock;
        for (uint64_t back = 0; back <= CHANGE_LOG_SIZE + 1 && back <= clock; ++back) {
            const uint64_t since = clock - back;
            uint32_t expected = 0;
            if (since == 0 || back >= CHANGE_LOG_SIZE) {
                expected = asked;
            } else {
                for (uint64_t c = since + 1; c <= clock; ++c)
                    expected |= 1u << (c % CHANGE_LOG_SIZE);
                expected &= asked;
            }
            EXPECT_EQ(state.changedSince(since, asked), expected)
                << "clock " << clock << " since " << since;
        }
    }
    state.changeLog = nullptr;
    state.changeClock = 40;
    EXPECT_EQ(state.changedSince(39, asked), asked);
}

// The changes a new world matrix of any kind brings (PENDING_WORLD alone
// promises a move).
constexpr uint32_t WORLD_CHANGE = PENDING_WORLD | PENDING_WORLD_TURN;

struct VertexConstantsFixture : ::testing::Test {
    TestState t;
    VertexCacheFixture f;
    VertexFftProgram* build() {
        VertexFftKey key{};
        VertexFogParams fog{};
        t.deriveKeyParts();
        buildVertexKey(t.state, key, fog);
        VertexFftProgram* p = f.cache.createProgram(key, nullptr, 0);
        EXPECT_EQ(f.cache.generateProgram(p), FFT_SUCCESS);
        fogParams = fog;
        computeVertexConstants(t.state, fog, *p);
        return p;
    }
    const float* reg(VertexFftProgram* p, int32_t r) { return p->constantData + 4 * r; }
    // Every constant register the program holds, in order.
    static std::vector<float> constantsOf(const VertexFftProgram* p) {
        return std::vector<float>(p->constantData, p->constantData + 4 * p->constantCount);
    }
    // The program's constants computed in full with an empty inverse memo;
    // the memo is put back afterwards and the constants are left as computed.
    std::vector<float> freshConstants(VertexFftProgram* p) {
        const InverseWorldViewMemo kept = f.cache.inverses;
        f.cache.inverses = InverseWorldViewMemo{};
        computeVertexConstants(t.state, fogParams, *p);
        f.cache.inverses = kept;
        return constantsOf(p);
    }
    VertexFogParams fogParams{};
};

TEST_F(VertexConstantsFixture, FixedValuesAndViewport) {
    t.viewport = {10, 20, 240, 320, 0.25f, 0.75f};
    VertexFftProgram* p = build();
    ASSERT_EQ(p->constantCount, 11u);
    const float* scale = reg(p, p->constRegister[VCK_VIEWPORT_SCALE]);
    EXPECT_EQ(scale[0], 120.0f);
    EXPECT_EQ(scale[1], -160.0f);
    EXPECT_EQ(scale[2], 0.5f);
    EXPECT_EQ(scale[3], 1.0f);
    const float* offset = reg(p, p->constRegister[VCK_VIEWPORT_OFFSET]);
    EXPECT_EQ(offset[0], 130.0f);
    EXPECT_EQ(offset[1], 180.0f);
    EXPECT_EQ(offset[2], 0.25f);
    EXPECT_EQ(offset[3], 0.0f);
    EXPECT_EQ(bits(reg(p, p->constRegister[VCK_INV_255])[2]), 0x3B808081u);
    EXPECT_EQ(reg(p, p->constRegister[VCK_255])[0], 255.0f);
    EXPECT_EQ(reg(p, p->constRegister[VCK_HALF])[3], 0.5f);
    f.cache.deleteProgram(p);
}

// Matrices are stored by column; the inverse world-view goes through the
// fixed-point inverse transpose.
TEST_F(VertexConstantsFixture, Matrices) {
    t.combined[3] = 7.0f;  // row 0, column 3
    t.renderStates[RS_LIGHTING] = 1;
    t.state.vertexFvf = 0x50;
    const float diag[4] = {2.0f, 4.0f, 0.5f, 1.0f};
    for (int i = 0; i < 4; ++i) t.world.values[5 * i] = bits(diag[i]);
    VertexFftProgram* p = build();
    const float* combined = reg(p, p->constRegister[VCK_COMBINED_TRANSFORM]);
    EXPECT_EQ(combined[4 * 3 + 0], 7.0f);  // register 3 = column 3, x = row 0
    EXPECT_EQ(combined[0], 1.0f);
    const float* wv = reg(p, p->constRegister[VCK_WORLD_VIEW]);
    EXPECT_EQ(wv[4 * 1 + 1], 4.0f);
    const float* inv = reg(p, p->constRegister[VCK_INVERSE_WORLD_VIEW]);
    EXPECT_EQ(inv[0], 0.5f);
    EXPECT_EQ(inv[4 * 1 + 1], 0.25f);
    EXPECT_EQ(inv[4 * 2 + 2], 2.0f);
    EXPECT_EQ(inv[4 * 3 + 3], 1.0f);
    EXPECT_EQ(inv[1], 0.0f);
    f.cache.deleteProgram(p);
}

// Each program notes where the transforms section's matrices start in its
// constant data: at the register the layout gave the matrix, or nowhere for
// a matrix the layout does not hold.
TEST_F(VertexConstantsFixture, TransformMatricesStartWhereTheLayoutPutsThem) {
    struct Case {
        const char* name;
        bool general;  // a combined matrix other than the identity
        bool lit;      // lighting with normals: world x view and its inverse
    };
    for (const Case c : {Case{"identity, unlit", false, false}, Case{"general, unlit", true, false},
                         Case{"identity, lit", false, true}, Case{"general, lit", true, true}}) {
        SCOPED_TRACE(c.name);
        t.combined[3] = c.general ? 7.0f : 0.0f;
        t.renderStates[RS_LIGHTING] = c.lit ? 1 : 0;
        t.state.vertexFvf = c.lit ? 0x50 : 0;
        VertexFftProgram* p = build();
        const bool held[3] = {c.general, c.lit, c.lit};
        for (uint32_t kind = VCK_COMBINED_TRANSFORM; kind <= VCK_INVERSE_WORLD_VIEW; ++kind) {
            SCOPED_TRACE(kind);
            ASSERT_EQ(p->constRegister[kind] >= 0, held[kind]);
            const float* expected =
                held[kind] ? p->constantData + 4 * p->constRegister[kind] : nullptr;
            EXPECT_EQ(p->transformData[kind], expected);
        }
        f.cache.deleteProgram(p);
    }
}

// The cache keeps the world-view product and its inverse between draws;
// a new world or view transform (or the same values in another format)
// gives new matrices, and every program of the cache sees them.
TEST_F(VertexConstantsFixture, WorldViewMatricesFollowTheTransforms) {
    t.renderStates[RS_LIGHTING] = 1;
    t.state.vertexFvf = 0x50;
    const float diag[4] = {2.0f, 4.0f, 0.5f, 1.0f};
    for (int i = 0; i < 4; ++i) t.world.values[5 * i] = bits(diag[i]);
    VertexFftProgram* p = build();
    const float* wv = reg(p, p->constRegister[VCK_WORLD_VIEW]);
    const float* inv = reg(p, p->constRegister[VCK_INVERSE_WORLD_VIEW]);
    EXPECT_EQ(wv[4 * 1 + 1], 4.0f);
    EXPECT_EQ(inv[4 * 1 + 1], 0.25f);

    t.world.values[5] = bits(8.0f);
    computeVertexConstants(t.state, fogParams, *p);
    EXPECT_EQ(wv[4 * 1 + 1], 8.0f);
    EXPECT_EQ(inv[4 * 1 + 1], 0.125f);
    EXPECT_EQ(wv[0], 2.0f);

    t.view.values[0] = bits(3.0f);
    computeVertexConstants(t.state, fogParams, *p);
    EXPECT_EQ(wv[0], 6.0f);
    EXPECT_NEAR(inv[0], 1.0f / 6.0f, 1e-4f);

    // Unchanged transforms: the kept matrices, equal to a fresh computation.
    std::vector<float> kept(p->constantData, p->constantData + 4 * p->constantCount);
    computeVertexConstants(t.state, fogParams, *p);
    EXPECT_EQ(constantsOf(p), kept);
    f.cache.worldView = WorldViewMemo{};
    f.cache.inverses = InverseWorldViewMemo{};
    computeVertexConstants(t.state, fogParams, *p);
    EXPECT_EQ(constantsOf(p), kept);
    f.cache.deleteProgram(p);
}

// The cache keeps the inverses of the last distinct world x view products:
// a product seen again takes its kept inverse, equal to a fresh inversion,
// and more distinct products than the cache keeps replace the oldest.
TEST_F(VertexConstantsFixture, InversesOfProductsSeenAgainEqualAFreshInversion) {
    t.renderStates[RS_LIGHTING] = 1;
    t.state.vertexFvf = 0x50;
    VertexFftProgram* p = build();
    const auto constants = [&] { return constantsOf(p); };
    // Worlds scaled by 1, 2, .. along the diagonal with a move: more of them
    // than the cache keeps, then all again in another order.
    constexpr uint32_t WORLDS = InverseWorldViewMemo::ENTRIES + 2;
    std::vector<std::vector<float>> fresh(WORLDS);
    const auto setWorld = [&](uint32_t n) {
        for (int i = 0; i < 16; ++i) t.world.values[i] = bits(i % 5 == 0 ? 1.0f : 0.0f);
        for (int i = 0; i < 3; ++i) t.world.values[5 * i] = bits(float(n + 1));
        t.world.values[12] = bits(0.25f * float(n));
    };
    for (uint32_t n = 0; n < WORLDS; ++n) {
        setWorld(n);
        f.cache.inverses = InverseWorldViewMemo{};
        computeVertexConstants(t.state, fogParams, *p);
        fresh[n] = constants();
    }
    for (uint32_t pass = 0; pass < 3; ++pass)
        for (uint32_t k = 0; k < WORLDS; ++k) {
            const uint32_t n = (k * 5 + pass) % WORLDS;
            setWorld(n);
            computeVertexConstants(t.state, WORLD_CHANGE, fogParams, *p);
            EXPECT_EQ(constants(), fresh[n]) << "world " << n << ", pass " << pass;
        }
    EXPECT_EQ(f.cache.inverses.filled, InverseWorldViewMemo::ENTRIES);
    f.cache.deleteProgram(p);
}

// A moving object's products take the place of its kept one once its parts
// are kept, so that however long it moves, the products of static objects
// drawn between its moves stay in the memo (found there: their marked
// registers come back) and the moving object's constants equal a fresh
// inversion's.
TEST_F(VertexConstantsFixture, AMovingObjectKeepsOtherObjectsInverses) {
    t.renderStates[RS_LIGHTING] = 1;
    t.state.vertexFvf = 0x50;
    VertexFftProgram* p = build();
    const auto constants = [&] { return constantsOf(p); };
    const float* inv = reg(p, p->constRegister[VCK_INVERSE_WORLD_VIEW]);
    // Static objects scaled by 2 and 3; the moving one turned about y.
    const auto setStatic = [&](float scale) {
        for (int i = 0; i < 16; ++i) t.world.values[i] = bits(i % 5 == 0 ? scale : 0.0f);
        t.world.values[15] = bits(1.0f);
        t.world.values[13] = bits(scale);
    };
    const auto setMoving = [&](float x) {
        const float m[16] = {1.2f, 0, -0.9f, 0, 0, 1.5f, 0, 0, 0.9f, 0, 1.2f, 0, x, 2, 3, 1};
        for (int i = 0; i < 16; ++i) t.world.values[i] = bits(m[i]);
    };
    const auto fresh = [&] { return freshConstants(p); };
    const float MARK = 12345.0f;
    f.cache.inverses = InverseWorldViewMemo{};
    for (const float scale : {2.0f, 3.0f}) {
        setStatic(scale);
        computeVertexConstants(t.state, WORLD_CHANGE, fogParams, *p);
    }
    // The static objects' entries marked.
    for (uint32_t n = 0; n < 2; ++n) f.cache.inverses.entries[n].registers[0] = MARK;
    for (uint32_t step = 0; step < 3 * InverseWorldViewMemo::ENTRIES; ++step) {
        setMoving(1.0f + 0.0625f * float(step));
        computeVertexConstants(t.state, WORLD_CHANGE, fogParams, *p);
        const std::vector<float> drawn = constants();
        EXPECT_EQ(drawn, fresh()) << "move " << step;
    }
    EXPECT_EQ(f.cache.inverses.filled, 4u);
    for (const float scale : {2.0f, 3.0f}) {
        setStatic(scale);
        computeVertexConstants(t.state, WORLD_CHANGE, fogParams, *p);
        EXPECT_EQ(inv[0], MARK) << "the static object scaled by " << scale << " is kept";
    }
    // Two objects moving in turns: the entry the last move went to is the
    // other object's every time, and each move is still finished from its
    // own object's entry (or inverted whole).
    for (uint32_t step = 0; step < 2 * InverseWorldViewMemo::ENTRIES; ++step) {
        if (step % 2) {
            setStatic(2.0f);
            t.world.values[12] = bits(0.5f + 0.0625f * float(step));
        } else {
            setMoving(2.0f + 0.0625f * float(step));
        }
        computeVertexConstants(t.state, WORLD_CHANGE, fogParams, *p);
        const std::vector<float> drawn = constants();
        EXPECT_EQ(drawn, fresh()) << "alternating move " << step;
    }
    f.cache.deleteProgram(p);
}

// Products that share words 0 and 1 and the move with a kept one but differ
// in one other word (a turn that keeps the first row, another last column)
// are new products, and ones that differ only in one word of the move may
// be finished from a kept one: whatever the memo holds, each draw's
// constants equal a fresh inversion's, the first time and when it comes back.
TEST_F(VertexConstantsFixture, ProductsDifferingInOneWordEqualAFreshInversion) {
    t.renderStates[RS_LIGHTING] = 1;
    t.state.vertexFvf = 0x50;
    VertexFftProgram* p = build();
    const auto constants = [&] { return constantsOf(p); };
    // The base: a turn about x (row 0 is (1.5, 0, 0)) moved to (2, 3, 4).
    const float BASE[16] = {1.5f, 0, 0, 0, 0, 1.2f, 0.9f, 0, 0, -0.9f, 1.2f, 0, 2, 3, 4, 1};
    // Each case changes one word of the base.
    struct Change {
        int word;
        float value;
    };
    // (The base, its move, then another last word: the move keeps the parts,
    // which the last one must not take.)
    const Change CHANGES[] = {{-1, 0.0f}, {12, 2.0625f}, {15, 2.0f}, {5, 0.9f},  {6, 1.2f},
                              {9, -1.2f}, {10, 0.9f},    {2, 0.5f},  {4, 0.25f}, {8, 0.25f},
                              {3, 0.5f},  {7, 0.5f},     {11, 0.5f}, {12, 2.5f}, {13, 3.5f},
                              {14, 4.5f}, {14, -4.0f},   {1, 0.125f}};
    const auto setWorld = [&](const Change& c) {
        for (int i = 0; i < 16; ++i) t.world.values[i] = bits(BASE[i]);
        if (c.word >= 0) t.world.values[c.word] = bits(c.value);
    };
    std::vector<std::vector<float>> fresh;
    for (const Change& c : CHANGES) {
        setWorld(c);
        f.cache.inverses = InverseWorldViewMemo{};
        computeVertexConstants(t.state, WORLD_CHANGE, fogParams, *p);
        fresh.push_back(constants());
    }
    f.cache.inverses = InverseWorldViewMemo{};
    constexpr size_t COUNT = std::size(CHANGES);
    for (uint32_t pass = 0; pass < 3; ++pass)
        for (size_t k = 0; k < COUNT; ++k) {
            // Pass 0 in order, then in other orders that bring back products
            // the memo still holds.
            const size_t n = pass == 0 ? k : (k * (pass == 1 ? 1 : 7) / 2) % COUNT;
            setWorld(CHANGES[n]);
            computeVertexConstants(t.state, WORLD_CHANGE, fogParams, *p);
            EXPECT_EQ(constants(), fresh[n]) << "case " << n << ", pass " << pass;
        }
    f.cache.deleteProgram(p);
}

// A product that differs from a kept one only in its move (an object moved,
// not turned) takes the kept inverse's other registers and finishes the last
// one from the move, when the kept entry holds the parts the move does not
// change and the move keeps both normalising shifts of the fixed-point
// steps: small steps keep them, jumps to other magnitudes need not. The
// parts are kept from an object's first move on (the first product of a
// turn is inverted without them). Either way the constants equal a fresh
// inversion's. Which way was taken shows in a register the move cannot
// change, marked in every kept entry: a move finished from a kept entry
// copies the mark, a whole inversion does not.
TEST_F(VertexConstantsFixture, MovedProductsEqualAFreshInversion) {
    t.renderStates[RS_LIGHTING] = 1;
    t.state.vertexFvf = 0x50;
    VertexFftProgram* p = build();
    const auto constants = [&] { return constantsOf(p); };
    // A turn about y, scaled by 1.5, moved to (x, y, z).
    const auto setWorld = [&](float x, float y, float z) {
        const float m[16] = {1.2f, 0, -0.9f, 0, 0, 1.5f, 0, 0, 0.9f, 0, 1.2f, 0, x, y, z, 1};
        for (int i = 0; i < 16; ++i) t.world.values[i] = bits(m[i]);
    };
    const float moves[][3] = {
        {1.0f, 2.0f, 3.0f},        {1.0625f, 2.0f, 3.0f},     {1.125f, 2.25f, 3.5f},
        {1000.0f, 2.0f, 3.0f},     {1000.5f, -2.0f, 3.0f},    {0.001f, 0.0f, 0.0f},
        {-7.25f, 30000.0f, -3.0f}, {-7.0f, 30000.0f, -3.25f}, {1.0f, 2.0f, 3.0f}};
    for (const auto& m : moves) {
        setWorld(m[0], m[1], m[2]);
        computeVertexConstants(t.state, WORLD_CHANGE, fogParams, *p);
        const std::vector<float> drawn = constants();
        EXPECT_EQ(drawn, freshConstants(p)) << m[0] << " " << m[1] << " " << m[2];
    }

    const float* inv = reg(p, p->constRegister[VCK_INVERSE_WORLD_VIEW]);
    const float MARK = 12345.0f;
    // A fresh memo: the world at (1, 2, 3), then its first move, every entry
    // marked before each.
    const auto markEntries = [&] {
        for (InverseWorldViewMemo::Entry& e : f.cache.inverses.entries) e.registers[0] = MARK;
    };
    f.cache.inverses = InverseWorldViewMemo{};
    setWorld(1.0f, 2.0f, 3.0f);
    computeVertexConstants(t.state, WORLD_CHANGE, fogParams, *p);
    markEntries();
    setWorld(1.03125f, 2.0f, 3.0f);
    computeVertexConstants(t.state, WORLD_CHANGE, fogParams, *p);
    EXPECT_NE(inv[0], MARK) << "the first move of a product kept without parts is inverted whole";
    markEntries();
    setWorld(1.0625f, 2.0f, 3.0f);
    computeVertexConstants(t.state, WORLD_CHANGE, fogParams, *p);
    EXPECT_EQ(inv[0], MARK) << "the next move takes the registers kept by the first";
    // Apart from the mark, the words of a fresh inversion.
    std::vector<float> finished = constants();
    const size_t markAt = static_cast<size_t>(inv - p->constantData);
    finished[markAt] = freshConstants(p)[markAt];
    EXPECT_EQ(finished, freshConstants(p));

    // The memo holding the world at (1, 2, 3) with its parts (kept by a
    // first move back to it), every entry marked.
    const auto keepOneMarked = [&] {
        f.cache.inverses = InverseWorldViewMemo{};
        setWorld(1.0f, 2.0f, 2.0f);
        computeVertexConstants(t.state, WORLD_CHANGE, fogParams, *p);
        setWorld(1.0f, 2.0f, 3.0f);
        computeVertexConstants(t.state, WORLD_CHANGE, fogParams, *p);
        markEntries();
    };
    // A step inside the same binades keeps the shifts.
    keepOneMarked();
    setWorld(1.0625f, 2.0625f, 3.0625f);
    computeVertexConstants(t.state, WORLD_CHANGE, fogParams, *p);
    EXPECT_EQ(inv[0], MARK) << "a small move takes the kept registers";
    // A jump far beyond the upper part's magnitude changes them.
    keepOneMarked();
    setWorld(20000.0f, -30000.0f, 25000.0f);
    computeVertexConstants(t.state, WORLD_CHANGE, fogParams, *p);
    EXPECT_NE(inv[0], MARK) << "a move that changes a shift is inverted whole";
    const std::vector<float> jumped = constants();
    EXPECT_EQ(jumped, freshConstants(p));

    // A world whose last column is not (0, 0, 0, 1) keeps no parts: a move
    // of it is inverted whole, after a first move too.
    f.cache.inverses = InverseWorldViewMemo{};
    setWorld(1.0f, 2.0f, 3.0f);
    t.world.values[3] = bits(0.5f);
    computeVertexConstants(t.state, WORLD_CHANGE, fogParams, *p);
    t.world.values[12] = bits(1.03125f);
    computeVertexConstants(t.state, WORLD_CHANGE, fogParams, *p);
    markEntries();
    t.world.values[12] = bits(1.0625f);
    computeVertexConstants(t.state, WORLD_CHANGE, fogParams, *p);
    EXPECT_NE(inv[0], MARK) << "a matrix of another form is inverted whole";
    const std::vector<float> drawn = constants();
    EXPECT_EQ(drawn, freshConstants(p));
    f.cache.deleteProgram(p);
}

// After a move of the world alone (PENDING_WORLD without
// PENDING_WORLD_TURN, the view and projection kept), the combined and
// world-view registers take their last rows and the inverse is found kept
// or finished from the move. Two programs of one cache are drawn, each with
// the changes since its own last draw, as a context draws them: the
// constants of each equal a full computation at every draw, over turns,
// moves that keep and that change the normalising shifts, products seen
// before (found by a move or by a turn), moves after a new product of
// another turn and after a product of another turn found kept, a move
// finished by the other program under other shifts, a second object of the
// same turn drawn between the moves of the first, and a world of another
// form.
TEST_F(VertexConstantsFixture, MovesAloneEqualAFullComputation) {
    t.renderStates[RS_LIGHTING] = 1;
    t.state.vertexFvf = 0x50;
    // A view that turns and moves, so that the products differ from the world.
    const float VIEW[16] = {0.6f, 0, 0.8f, 0, 0, 1, 0, 0, -0.8f, 0, 0.6f, 0, 1.5f, -2, 4, 1};
    for (int i = 0; i < 16; ++i) t.view.values[i] = bits(VIEW[i]);
    VertexFftProgram* p = build();
    t.renderStates[RS_SPECULAR_ENABLE] = 1;
    VertexFftProgram* q = build();
    ASSERT_NE(p, q);
    for (VertexFftProgram* program : {p, q}) {
        ASSERT_GE(program->constRegister[VCK_INVERSE_WORLD_VIEW], 0);
        ASSERT_GE(program->constRegister[VCK_WORLD_VIEW], 0);
    }
    struct Step {
        float turn;  // the angle's sine (0: unturned)
        float x, y, z;
        bool movedOnly;       // the first three rows kept from the step before
        uint32_t draws = 1;   // bit k: program k is drawn
        float corner = 0.0f;  // element 3 (not 0: another form)
    };
    const Step STEPS[] = {
        {0.6f, 1, 2, 3, false, 3},
        {0.6f, 1.0625f, 2, 3, true},  // the first move: no parts kept yet
        {0.6f, 1.125f, 2, 3, true},   // finished from the parts
        {0, 1, 2, 3, false},          // unturned: a new product
        {0, 1.25f, 2, 3, true},       // moved after it
        {0, 1.5f, 2, 3, true},
        {0.6f, 1.125f, 2, 3, false},  // turned back: a kept product
        {0.6f, 1.25f, 2.5f, 3.5f, true},
        {0.6f, 1.0625f, 2, 3, true, 3},         // moved to a kept product
        {0.6f, 20000, -30000, 25000, true, 2},  // the shifts change
        {0.6f, 20000.5f, -30000, 25000, true, 1},
        {0.6f, 20001, -30000, 25000, true, 3},
        {0.6f, 1.5f, 2, 3, true},            // and back
        {0.6f, 7, 2, 3, false},              // another object turned as the first
        {0.6f, 1.75f, 2.5f, 3.5f, true, 3},  // the first again: a move
        {0.6f, 7.25f, 2, 3, true},
        {0.6f, 2, 2.5f, 3.5f, true, 3},
        {0.6f, 1, 2, 3, false, 1, 0.5f},  // not of the affine form
        {0.6f, 1.5f, 2, 3, true, 3, 0.5f},
        {0.6f, 1.75f, 2, 3, true, 3, 0.5f},
    };
    // The combined matrix of the test state stands for world x view x
    // projection: its last row alone changes with a move.
    uint32_t pending[2] = {};
    for (size_t n = 0; n < std::size(STEPS); ++n) {
        const Step& s = STEPS[n];
        const float c = std::sqrt(1.0f - s.turn * s.turn);
        const float m[16] = {c,      0, -s.turn, s.corner, 0,   1.5f, 0,   0,
                             s.turn, 0, c,       0,        s.x, s.y,  s.z, 1};
        for (int i = 0; i < 16; ++i) t.world.values[i] = bits(m[i]);
        if (!s.movedOnly)
            for (int i = 0; i < 12; ++i) t.combined[i] = m[i] * 0.5f;
        for (int i = 12; i < 16; ++i) t.combined[i] = m[i] * 0.25f;
        for (uint32_t& changes : pending) changes |= s.movedOnly ? PENDING_WORLD : WORLD_CHANGE;
        for (uint32_t k = 0; k < 2; ++k) {
            if (!(s.draws >> k & 1)) continue;
            VertexFftProgram* program = k == 0 ? p : q;
            computeVertexConstants(t.state, pending[k], fogParams, *program);
            pending[k] = 0;
            const std::vector<float> drawn = constantsOf(program);
            EXPECT_EQ(drawn, freshConstants(program)) << "step " << n << ", program " << k;
        }
    }
    f.cache.deleteProgram(p);
    f.cache.deleteProgram(q);
}

// Objects of one turn drawn in turns, each a move of the other: a static
// object whose entry keeps its parts is found again at each of its draws
// (its marked register comes back), even where the moving object's move
// could be finished from the static object's parts (the same normalising
// shifts); the moves are finished in the moving object's own entry, and
// every draw's constants equal a full computation.
TEST_F(VertexConstantsFixture, MovesBetweenObjectsOfOneTurnKeepTheStaticOnes) {
    t.renderStates[RS_LIGHTING] = 1;
    t.state.vertexFvf = 0x50;
    VertexFftProgram* p = build();
    const float* inv = reg(p, p->constRegister[VCK_INVERSE_WORLD_VIEW]);
    const auto setWorld = [&](float x) {
        const float m[16] = {1.5f, 0, 0, 0, 0, 1.5f, 0, 0, 0, 0, 1.5f, 0, x, 2, 3, 1};
        for (int i = 0; i < 16; ++i) t.world.values[i] = bits(m[i]);
        for (int i = 12; i < 16; ++i) t.combined[i] = m[i];
    };
    const auto expectFresh = [&](uint32_t step) {
        const std::vector<float> drawn = constantsOf(p);
        EXPECT_EQ(drawn, freshConstants(p)) << "move " << step;
    };
    f.cache.inverses = InverseWorldViewMemo{};
    // A first object of the turn, then the static one, whose entry keeps
    // its parts; then the moving one far away (other shifts: an entry of
    // its own), and the static one again.
    for (const float x : {3.0f, 2.0f, 2000.0f, 2.0f}) {
        setWorld(x);
        computeVertexConstants(t.state, x == 3.0f ? WORLD_CHANGE : PENDING_WORLD, fogParams, *p);
    }
    const uint32_t staticEntry = f.cache.inverses.last;
    ASSERT_LT(staticEntry, InverseWorldViewMemo::ENTRIES);
    ASSERT_TRUE(f.cache.inverses.entries[staticEntry].parts.valid);
    const float MARK = 12345.0f;
    f.cache.inverses.entries[staticEntry].registers[0] = MARK;
    // The moving object comes near the static one: its moves keep the
    // static object's shifts.
    for (uint32_t step = 0; step < 3 * InverseWorldViewMemo::ENTRIES; ++step) {
        setWorld(2.25f + 0.0625f * float(step));
        computeVertexConstants(t.state, PENDING_WORLD, fogParams, *p);
        EXPECT_NE(inv[0], MARK) << "move " << step;
        expectFresh(step);
        setWorld(2.0f);
        computeVertexConstants(t.state, PENDING_WORLD, fogParams, *p);
        EXPECT_EQ(inv[0], MARK) << "the static object is kept, step " << step;
    }
    f.cache.deleteProgram(p);
}

TEST_F(VertexConstantsFixture, LightsMaterialAndFog) {
    t.state.vertexFvf = 0x50;
    t.renderStates[RS_LIGHTING] = 1;
    t.renderStates[RS_FOG_ENABLE] = 1;
    t.renderStates[RS_FOG_VERTEX_MODE] = 3;
    t.setFloat(RS_FOG_START, 1.0f);
    t.setFloat(RS_FOG_END, 5.0f);
    t.state.lightEnableBits = 0x3;
    uint32_t* l0 = t.lights;
    uint32_t* l1 = t.lights + LIGHT_WORDS;
    l0[LIGHT_TYPE] = 3;  // directional, direction (0, 0, 0)
    l1[LIGHT_TYPE] = 3;
    l1[LIGHT_DIRECTION + 2] = bits(-2.0f);
    l1[LIGHT_RANGE] = bits(100.0f);
    l1[LIGHT_ATTENUATION + 1] = bits(0.5f);
    t.material[MATERIAL_POWER] = bits(8.0f);
    t.material[MATERIAL_AMBIENT + 3] = bits(0.75f);
    t.ambient[0] = 255;
    t.ambient[3] = 51;
    VertexFftProgram* p = build();
    const float* dir0 = reg(p, p->constLight[0][VCK_LIGHT_DIRECTION]);
    EXPECT_EQ(dir0[0], 0.0f);
    EXPECT_EQ(dir0[2], 0.0f);
    EXPECT_FALSE(std::isnan(dir0[2]));
    const float* dir1 = reg(p, p->constLight[1][VCK_LIGHT_DIRECTION]);
    EXPECT_EQ(dir1[2], 1.0f);  // towards the light, normalised
    const float* att1 = reg(p, p->constLight[1][VCK_LIGHT_ATTENUATION]);
    EXPECT_EQ(att1[0], 100.0f);
    EXPECT_EQ(att1[2], 0.5f);
    EXPECT_EQ(reg(p, p->constRegister[VCK_MATERIAL_POWER])[0], 8.0f);
    EXPECT_EQ(reg(p, p->constRegister[VCK_MATERIAL_AMBIENT])[3], 0.75f);
    const float* ambient = reg(p, p->constRegister[VCK_AMBIENT_COLOR]);
    EXPECT_EQ(ambient[0], 255.0f * std::bit_cast<float>(0x3B808081u));
    EXPECT_EQ(ambient[3], 51.0f * std::bit_cast<float>(0x3B808081u));
    const float* fog = reg(p, p->constRegister[VCK_FOG]);
    EXPECT_EQ(fog[0], 1.0f);
    EXPECT_EQ(fog[1], fogParams.offset);
    EXPECT_EQ(fog[2], -0.25f);
    EXPECT_EQ(fog[3], 5.0f);
    f.cache.deleteProgram(p);
}

TEST(PixelConstants, MiscFogAndTextureFactor) {
    float misc[4];
    pixelMiscConstant(misc);
    EXPECT_EQ(bits(misc[2]), 0x3FB8AA3Bu);
    EXPECT_EQ(misc[1], 1.0f);

    TestState t;
    t.textureStage(1, 4, 3);
    t.renderStates[RS_TEXTURE_FACTOR] = 0x80FF4000;  // alpha 128, red 255, green 64, blue 0
    t.fogColor[0] = 255;
    t.fogColor[2] = 17;
    PixelFftKey key{};
    PixelFogParams fog{};
    buildPixelKey(t.state, key, fog);
    PixelCacheFixture f;
    PixelFftProgram* p = f.cache.createProgram(key);
    ASSERT_EQ(f.cache.generateProgram(p), FFT_SUCCESS);
    computePixelConstants(t.state, fog, *p);
    const float inv = std::bit_cast<float>(0x3B808081u);
    const float* tex = p->texFactorData + 4;
    EXPECT_EQ(tex[0], 255.0f * inv);
    EXPECT_EQ(tex[1], 64.0f * inv);
    EXPECT_EQ(tex[2], 0.0f);
    EXPECT_EQ(tex[3], 128.0f * inv);
    EXPECT_EQ(p->fogColorValue[0], 255.0f * inv);
    EXPECT_EQ(p->fogColorValue[2], 17.0f * inv);
    f.cache.deleteProgram(p);
}

}  // namespace
}  // namespace d3dm::fft::testing
