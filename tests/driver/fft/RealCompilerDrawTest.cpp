// Draws through the driver's entry points with the real compiler: context
// creation compiles the fixed programs, and every draw at a spread of
// fixed-function states compiles its vertex and pixel programs into Varrow
// microcode that reaches the render backend and lists without complaint.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "DriverFixture.h"
#include "contracts/varrow/Microcode.h"
#include "driver/Formats.h"
#include "driver/RenderContext.h"
#include "contracts/platform/dodadozivod.h"
#include "contracts/platform/libtorv.h"
#include "contracts/platform/trace.h"
#include "contracts/varrow/Disassembler.h"

using namespace zel;

namespace {

using namespace d3dm;
using driver_test::CommandBufferWriter;
using driver_test::HR_OK;
using driver_test::Word;

// Position, normal, diffuse colour and one texture coordinate set.
constexpr Word FVF_XYZ_NORMAL_DIFFUSE_TEX1 = 0x148;
constexpr Word TRIANGLE_LIST = 4;

// One state of the table: the commands that set it up.
struct State {
    const char* name;
    void (*apply)(CommandBufferWriter& w);
};

void directionalLight(CommandBufferWriter& w) {
    Word data[LIGHT_DATA_WORDS] = {};
    data[0] = 3;                                                       // directional
    for (int i = 1; i <= 3; ++i) data[i] = std::bit_cast<Word>(1.0f);  // diffuse
    data[18] = std::bit_cast<Word>(-1.0f);                             // direction z
    w.lightSet(0, data, VALUE_FORMAT_FLOAT);
    w.lightEnable(0, true);
    w.setRenderState(RS_LIGHTING, 1);
}

const State STATES[] = {
    {"unlit", [](CommandBufferWriter& w) { w.setRenderState(RS_LIGHTING, 0); }},
    {"one directional light", directionalLight},
    {"light with specular",
     [](CommandBufferWriter& w) {
         directionalLight(w);
         w.setRenderState(RS_SPECULAR_ENABLE, 1);
     }},
    {"vertex fog",
     [](CommandBufferWriter& w) {
         w.setRenderState(RS_LIGHTING, 0);
         w.setRenderState(RS_FOG_ENABLE, 1);
     }},
    {"lit and fogged",
     [](CommandBufferWriter& w) {
         directionalLight(w);
         w.setRenderState(RS_FOG_ENABLE, 1);
     }},
};

// The listing of a program binary, which must be real microcode: a whole
// number of instructions, listed without complaint, ending its exec list.
std::string listWellFormed(const host::DvShaderBinary& binary) {
    EXPECT_FALSE(binary.microcode.empty());
    EXPECT_EQ(binary.microcode.size() % 12, 0u);
    std::vector<std::uint32_t> words(binary.microcode.size() / 4);
    std::memcpy(words.data(), binary.microcode.data(), words.size() * 4);
    MicrocodeStringPrinter listing;
    EXPECT_EQ(listing.disassemble(words.data(), static_cast<std::uint32_t>(words.size()), 0,
                                  nullptr, false),
              1)
        << listing.text;
    for (const char* complaint : {"unknown", "invalid", "malformed"})
        EXPECT_EQ(listing.text.find(complaint), std::string::npos) << listing.text;
    EXPECT_NE(listing.text.find("EXEC_END"), std::string::npos) << listing.text;
    return listing.text;
}

class RealCompilerDraws : public driver_test::DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        context = RenderContext::findLive(context_);
        ASSERT_NE(context, nullptr);
        ASSERT_EQ(fvfStride(FVF_XYZ_NORMAL_DIFFUSE_TEX1), 36u);
        vb = createVertexBuffer(FVF_XYZ_NORMAL_DIFFUSE_TEX1, 36 * 3);
        ASSERT_NE(vb, 0u);
        CommandBufferWriter w;
        w.beginScene();
        w.setStreamSource(0, vb);
        ASSERT_EQ(run(w), HR_OK);
    }
    void TearDown() override {
        if (vb) {
            EXPECT_EQ(destroyResource(vb), HR_OK);
        }
        DriverTest::TearDown();
    }

    // Draws one triangle at `state` and answers the program binaries the
    // backend holds after it.
    std::vector<host::DvShaderBinary> drawAt(const State& state, bool expectOk = true) {
        CommandBufferWriter w;
        state.apply(w);
        w.drawPrimitive(TRIANGLE_LIST, 0, 1);
        const auto result = run(w);
        if (expectOk) {
            EXPECT_EQ(result, HR_OK) << state.name;
        }
        return host::dvProgramInfo(context->gpuProgram()).binaries;
    }

    // Creates the fixture's context (its program caches empty) and binds
    // the vertex buffer.
    void openContext() {
        ASSERT_EQ(createContext(context_), HR_OK);
        context = RenderContext::findLive(context_);
        ASSERT_NE(context, nullptr);
        CommandBufferWriter w;
        w.beginScene();
        w.setStreamSource(0, vb);
        ASSERT_EQ(run(w), HR_OK);
    }

    RenderContext* context = nullptr;
    Word vb = 0;
};

// Every program of every state is real microcode: a whole number of
// instructions, listed without complaint, ending its exec list.
TEST_F(RealCompilerDraws, EveryStateDrawsWithRealMicrocode) {
    for (const State& state : STATES) {
        SCOPED_TRACE(state.name);
        const std::vector<host::DvShaderBinary> binaries = drawAt(state);
        ASSERT_FALSE(binaries.empty());
        std::string listings;
        for (const host::DvShaderBinary& binary : binaries) listings += listWellFormed(binary);
        // The vertex program fetches its inputs and both programs export.
        EXPECT_NE(listings.find("VFETCH"), std::string::npos) << listings;
        EXPECT_NE(listings.find("export62"), std::string::npos) << listings;
        EXPECT_NE(listings.find("ALLOC PARAM/PIXEL"), std::string::npos) << listings;
    }
    EXPECT_EQ(context->stickyError(), HR_OK);
}

// A draw whose compile loses its n-th allocation, for every n the draw
// reaches, counted across every allocator (the compiler's host blocks,
// the translator's, the backend's objects). The backend is never given broken microcode. A failure inside
// the compile drops the new program: the context stays usable and the next draw at the
// same state compiles the same microcode as a clean run. A failure in the
// driver's own bookkeeping fails the context's later work instead. Either
// way the failure costs no memory once the context is gone.
TEST_F(RealCompilerDraws, ADrawSurvivesAFailedAllocationAtEachPointOfItsCompile) {
    const State& state = STATES[4];  // lit and fogged
    // A context's first lighting switch-on is taken as off, so the program
    // under test is the one of the second draw at the state.
    ASSERT_EQ(destroyContext(context_), HR_OK);
    openContext();
    drawAt(state);
    const std::vector<host::DvShaderBinary> reference = drawAt(state);
    ASSERT_FALSE(reference.empty());

    unsigned recoveredRounds = 0;
    for (unsigned n = 1; n < 20000; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        ASSERT_EQ(destroyContext(context_), HR_OK);
        context_ = 0;
        const unsigned liveWithoutContext = host::osAllocStats().liveBlocks;
        const int objectsWithoutContext = host::dvLiveObjects();
        openContext();
        drawAt(state);
        const unsigned start = host::callCount(host::ALLOCATION_POINT);

        host::failNth(host::ALLOCATION_POINT, n);
        const std::vector<host::DvShaderBinary> during = drawAt(state, false);
        const bool failed = host::callCount(host::ALLOCATION_POINT) - start >= n;
        host::resetFailures();
        // Whatever the backend holds afterwards is complete microcode.
        for (const host::DvShaderBinary& binary : during) listWellFormed(binary);

        const std::vector<host::DvShaderBinary> after = drawAt(state);
        ASSERT_EQ(after.size(), reference.size());
        for (std::size_t i = 0; i < after.size(); ++i)
            EXPECT_EQ(after[i].microcode, reference[i].microcode) << "binary " << i;
        if (failed) ++recoveredRounds;

        ASSERT_EQ(destroyContext(context_), HR_OK);
        context_ = 0;
        EXPECT_EQ(host::osAllocStats().liveBlocks, liveWithoutContext) << "os_ blocks leaked";
        EXPECT_EQ(host::dvLiveObjects(), objectsWithoutContext) << "backend objects leaked";
        openContext();
        if (!failed) break;  // the draw no longer reaches the n-th allocation
    }
    // A compile takes many host blocks; each failure among them was survived.
    EXPECT_GT(recoveredRounds, 20u);
}

// The raster states the driver sets reach the pixels the render stand-in
// draws with the real microcode: the stencil test and operations, points,
// a line strip with the last-pixel bracket, the depth bias, and the wrap
// mask of a textured stage.
TEST_F(RealCompilerDraws, RasterStatesReachThePixels) {
    constexpr Word SIZE = 16;
    const Word target = createSurface(1, SIZE, SIZE, 2, 1);
    const Word depth = createSurface(2, SIZE, SIZE, 23, 0);  // 24-bit depth, 8-bit stencil
    const Word quads = createVertexBuffer(0x40, 16 * 64);    // position and diffuse colour
    ASSERT_NE(target, 0u);
    ASSERT_NE(depth, 0u);
    ASSERT_NE(quads, 0u);
    // Vertices at window positions (pixel units) through identity transforms.
    struct Vertex {
        float x, y, z;
        Word diffuse;
    };
    std::vector<Vertex> vertices;
    auto at = [](float px, float py, float z, Word color) {
        return Vertex{px / (SIZE / 2.0f) - 1.0f, 1.0f - py / (SIZE / 2.0f), z, color};
    };
    auto rectangle = [&](float x0, float y0, float x1, float y1, float z, Word color) {
        const Word first = Word(vertices.size());
        for (auto [x, y] : {std::pair{x0, y0}, {x1, y0}, {x0, y1}, {x0, y1}, {x1, y0}, {x1, y1}})
            vertices.push_back(at(x, y, z, color));
        return first;
    };
    const Word marked = rectangle(2, 2, 6, 6, 0.5f, 0xFFFF0000);
    const Word everywhere = rectangle(0, 0, SIZE, SIZE, 0.5f, 0xFF00FF00);
    const Word point = Word(vertices.size());
    vertices.push_back(at(10.5f, 10.5f, 0.5f, 0xFF0000FF));
    const Word strip = Word(vertices.size());
    for (auto [x, y] : {std::pair{0.5f, 14.5f}, {8.5f, 14.5f}, {8.5f, 9.5f}})
        vertices.push_back(at(x, y, 0.5f, 0xFFFFFFFF));
    const Word biased = rectangle(12, 0, 16, 4, 0.5f, 0xFF00FF00);
    const Word under = rectangle(12, 0, 16, 4, 0.5f, 0xFFFF0000);
    Word pitch = 0;
    std::uint8_t* address = nullptr;
    ASSERT_EQ(lock(quads, {}, pitch, address), HR_OK);
    std::memcpy(address, vertices.data(), vertices.size() * sizeof(Vertex));
    ASSERT_EQ(unlock(quads), HR_OK);

    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    CommandBufferWriter w;
    w.endScene();
    w.setRenderTarget(target, depth);
    w.beginScene();
    w.setStreamSource(0, quads);
    for (Word type : {0u, 1u, 2u}) w.setTransformFloat(type, identity);
    w.setViewport(0, 0, SIZE, SIZE, 0.0f, 1.0f);
    w.setRenderStates({{RS_ZENABLE, 1},
                       {RS_ZWRITE_ENABLE, 1},
                       {RS_ZFUNC, 4},
                       {RS_CULL_MODE, 1},
                       {RS_SHADE_MODE, 2},
                       {RS_LIGHTING, 0},
                       {RS_FOG_ENABLE, 0},
                       {RS_SPECULAR_ENABLE, 0},
                       {RS_COLOR_WRITE_ENABLE, 15},
                       {RS_ALPHABLEND_ENABLE, 0},
                       {RS_ALPHATEST_ENABLE, 0},
                       {RS_STENCIL_ENABLE, 0}});
    for (std::uint16_t stage : {0, 1}) {
        w.setTextureStageState(stage, TSS_COLOR_OP, 1);
        w.setTextureStageState(stage, TSS_ALPHA_OP, 1);
    }
    w.clear(7, 0xFF000000, 1.0f, 0, {{0, 0, SIZE, SIZE}});
    // Mark a rectangle with stencil 1, then draw green only where it is 1.
    w.setRenderStates({{RS_STENCIL_ENABLE, 1},
                       {RS_STENCIL_FUNC, 8},
                       {RS_STENCIL_PASS, 3},
                       {RS_STENCIL_REF, 1},
                       {RS_STENCIL_MASK, 0xFF},
                       {RS_STENCIL_WRITE_MASK, 0xFF},
                       {RS_STENCIL_FAIL, 1},
                       {RS_STENCIL_ZFAIL, 1}});
    w.drawPrimitive(4, marked, 2);
    w.setRenderStates({{RS_STENCIL_FUNC, 3}, {RS_STENCIL_PASS, 1}, {RS_ZFUNC, 8}});
    w.drawPrimitive(4, everywhere, 2);
    w.setRenderState(RS_STENCIL_ENABLE, 0);
    // A point and a line strip (the last-pixel state starts on).
    w.drawPrimitive(1, point, 1);
    w.drawPrimitive(3, strip, 2);
    // The same rectangle twice at one depth: "less" refuses the second
    // unless the depth bias brings it nearer.
    w.setRenderState(RS_ZFUNC, 2);
    w.drawPrimitive(4, under, 2);
    w.drawPrimitive(4, under, 2);
    w.setRenderState(RS_DEPTH_BIAS, std::bit_cast<Word>(-0.001f));
    w.drawPrimitive(4, biased, 2);
    ASSERT_EQ(run(w), HR_OK);

    const host::DvContextInfo info = host::dvContextInfo(context->backendContext());
    ASSERT_NE(info.colorTarget, nullptr);
    const DvSurface& surface = *info.colorTarget;
    auto pixel = [&](int x, int y) {
        Word v;
        std::memcpy(
            &v, static_cast<const std::uint8_t*>(surface.memory) + y * surface.pitch + x * 4, 4);
        return v & 0xFFFFFF;
    };
    for (const host::DvDrawRecord& d : info.draws) EXPECT_EQ(d.result, 0) << d.error;
    EXPECT_EQ(pixel(3, 3), 0x00FF00u);    // marked, then green where the stencil is 1
    EXPECT_EQ(pixel(1, 1), 0x000000u);    // not marked: the green draw failed the stencil
    EXPECT_EQ(pixel(10, 10), 0x0000FFu);  // the point
    EXPECT_EQ(pixel(11, 10), 0x000000u);
    for (int x = 0; x <= 8; ++x) EXPECT_EQ(pixel(x, 14), 0xFFFFFFu) << x;   // first segment
    for (int y = 10; y <= 14; ++y) EXPECT_EQ(pixel(8, y), 0xFFFFFFu) << y;  // second
    EXPECT_EQ(pixel(9, 14), 0x000000u);
    EXPECT_EQ(pixel(13, 1), 0x00FF00u);  // the biased rectangle passed "less"
    EXPECT_EQ(info.draws.size(), 7u);
    EXPECT_EQ(info.draws[5].pixelsWritten, 0);  // the second unbiased one did not

    // The wrap state of a stage that samples a texture reaches the backend
    // at the stage's interpolator slot.
    const std::vector<Word> texture = createTexture(4, 4, 2, 1);
    ASSERT_FALSE(texture.empty());
    CommandBufferWriter t;
    t.setStreamSource(0, vb);
    t.setTextureStageState(0, TSS_TEXTURE, texture[0]);
    t.setTextureStageState(0, TSS_COLOR_OP, 2);
    t.setTextureStageState(0, TSS_COLOR_ARG1, 2);
    t.setRenderState(RS_WRAP0, 1);
    t.drawPrimitive(4, 0, 1);
    ASSERT_EQ(run(t), HR_OK);
    const DWORD wrap = host::dvContextInfo(context->backendContext()).wrapModeMask[0];
    EXPECT_NE(wrap, 0u);
    EXPECT_EQ(wrap & (wrap - 1), 0u);  // the one u component
    // The wrap mode alone changes between draws: the mask follows it.
    for (const Word mode : {0u, 1u}) {
        t.clear();
        t.setRenderState(RS_WRAP0, mode);
        t.drawPrimitive(4, 0, 1);
        ASSERT_EQ(run(t), HR_OK);
        EXPECT_EQ(host::dvContextInfo(context->backendContext()).wrapModeMask[0], mode ? wrap : 0u);
    }
    EXPECT_EQ(destroyResource(quads), HR_OK);
}

}  // namespace
