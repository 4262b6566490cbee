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
#include "compiler/backend/Microcode.h"
#include "driver/Formats.h"
#include "driver/RenderContext.h"
#include "platform/dodadozivod.h"
#include "platform/libtorv.h"
#include "platform/trace.h"
#include "tests/compiler/backend/StringPrinter.h"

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
    StringPrinter listing;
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

}  // namespace
