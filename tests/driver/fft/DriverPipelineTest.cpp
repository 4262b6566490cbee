// Draws through the driver's entry points: command buffers the runtime
// fixture writes reach the context's draw commands, which check the record,
// run the pre-draw step and issue the backend draw. The render backend
// stand-in records the calls and the draws; the compiler stand-in records
// every compile.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <iterator>

#include "DriverFixture.h"
#include "compiler_stub.h"
#include "driver/D3dmDriver.h"
#include "driver/RenderContext.h"
#include "driver/Resources.h"
#include "driver/fft/FftConstants.h"
#include "driver/fft/FftKeys.h"
#include "driver/programs/CompileGlue.h"
#include "driver/programs/DrawSupport.h"
#include "driver/programs/FixedFunctionPipeline.h"
#include "contracts/platform/dodadozivod.h"
#include "contracts/platform/trace.h"

using namespace zel;

namespace {

using namespace d3dm;
using driver_test::CommandBufferWriter;
using driver_test::HR_OK;
using driver_test::Word;

constexpr Word FVF_XYZ_DIFFUSE = 0x40;     // 16 bytes a vertex
constexpr Word FVF_XYZRHW_DIFFUSE = 0x42;  // 20 bytes a vertex
constexpr Word INDEX_16 = 27;
constexpr Word INDEX_32 = 28;

// The calls of the pre-draw step for a context whose programs need their
// constants, in the order they must reach the backend, and the draw.
const std::vector<std::string> PRE_DRAW_CALLS = {
    "dv_gpuprogram_setshaderbinary",  // pixel program
    "dv_gpuprogram_loadconstants",    // misc, fog colour, fog parameters
    "dv_gpuprogram_loadconstants",
    "dv_gpuprogram_loadconstants",
    "dv_gpuprogram_setshaderbinary",  // position variant and vertex program
    "dv_gpuprogram_loadconstants",    // vertex constants
    "dv_gpuprogram_setlinkerdata",
    "dv_shade_mode_mask",
    "dv_wrap_mode_mask",
    "dv_wrap_mode_mask",
    "dv_primitive_attachvbos",
    "dv_gpuprogram_loadexecutable",
};

// World x view and that x projection as the context holds them after a
// draw equal the products summed afresh from its transform records (each
// element in order k = 0..3 from +0.0), bit for bit.
void expectFreshProducts(const RenderContext& context) {
    const auto floats = [](const TransformRecord& t, float out[16]) {
        for (int i = 0; i < 16; ++i)
            out[i] = t.format == VALUE_FORMAT_FLOAT
                         ? std::bit_cast<float>(t.values[i])
                         : static_cast<float>(static_cast<std::int32_t>(t.values[i])) / 65536.0f;
    };
    const auto product = [](const float* left, const float* right, float* out) {
        for (int row = 0; row < 4; ++row)
            for (int c = 0; c < 4; ++c) {
                float sum = 0.0f;
                for (int k = 0; k < 4; ++k) sum = sum + left[4 * row + k] * right[4 * k + c];
                out[4 * row + c] = sum;
            }
    };
    float world[16], view[16], projection[16], worldView[16], combined[16];
    floats(context.transform(0), world);
    floats(context.transform(1), view);
    floats(context.transform(2), projection);
    product(world, view, worldView);
    product(worldView, projection, combined);
    ASSERT_NE(context.worldViewMatrix(), nullptr);
    EXPECT_EQ(std::memcmp(context.worldViewMatrix(), worldView, sizeof worldView), 0)
        << "world x view";
    EXPECT_EQ(std::memcmp(context.combinedMatrix(), combined, sizeof combined), 0)
        << "combined matrix";
}

// What the backend holds after a draw is what a whole pre-draw step hands
// it for the bound programs, however much of it the step handed again: the
// binary a draw runs of each type (the variant, the vertex program twice,
// the pixel program), the vertex constants from register 0, the pixel
// constants at the registers the pixel program names, the stages' textures
// as samplers and the GPU program as the executable.
void expectBackendHoldsTheBoundPrograms(const RenderContext& context,
                                        FixedFunctionPipeline& pipeline) {
    const fft::VertexFftProgram* vertex = pipeline.vertex().current();
    const fft::PixelFftProgram* pixel = pipeline.pixel().current();
    ASSERT_NE(vertex, nullptr);
    ASSERT_NE(pixel, nullptr);
    const auto microcode = [](const void* output) {
        const auto* info = static_cast<const ShaderInfo*>(output);
        const auto* bytes = reinterpret_cast<const BYTE*>(info->microcode);
        return std::vector<BYTE>(bytes,
                                 bytes + std::min(info->microcodeSize, MICROCODE_CAPACITY_BYTES));
    };
    const fft::VertexFftProgram* variant = pipeline.vertex().selectVariant(vertex);
    const std::vector<host::DvShaderBinary> expected = {{0, microcode(variant->output)},
                                                        {1, microcode(vertex->output)},
                                                        {4, microcode(vertex->output)},
                                                        {5, microcode(pixel->output)}};
    const host::DvProgramInfo program = host::dvProgramInfo(context.gpuProgram());
    ASSERT_EQ(program.boundBinaries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(program.boundBinaries[i].type, expected[i].type);
        EXPECT_TRUE(program.boundBinaries[i].microcode == expected[i].microcode)
            << "binary type " << expected[i].type;
    }

    const host::DvContextInfo info = host::dvContextInfo(context.backendContext());
    const auto registerHolds = [&](int bank, std::uint32_t reg, const float* values) {
        const std::vector<float>& held = info.constants[bank];
        return held.size() >= 4 * (reg + 1) &&
               std::memcmp(held.data() + 4 * reg, values, 4 * sizeof(float)) == 0;
    };
    for (std::uint32_t reg = 0; reg < vertex->constantCount; ++reg)
        EXPECT_TRUE(registerHolds(0, reg, vertex->constantData + 4 * reg))
            << "vertex constant register " << reg;
    if (pixel->constantCount) {
        // In the order they are loaded: a program without fog gives its
        // first texture factor the register the others keep (a later load
        // takes the register).
        const float misc[4] = {0.0f, 1.0f, std::bit_cast<float>(0x3FB8AA3Bu), 0.0f};  // 1/ln 2
        std::vector<std::pair<std::uint32_t, const float*>> loads = {
            {pixel->constMisc, misc},
            {pixel->constFogColor, pixel->fogColorValue},
            {pixel->constFog, pixel->fogValue}};
        for (std::uint32_t slot = 0; pixel->texFactorData && pixel->texFactorStageUsed &&
                                     slot < fft::PixelFftCache::TEXTURE_FACTOR_SLOTS;
             ++slot)
            if (pixel->texFactorStageUsed[slot] == 1)
                loads.push_back({pixel->constTexFactor[slot], pixel->texFactorData + 4 * slot});
        for (std::size_t i = 0; i < loads.size(); ++i) {
            const bool overwritten =
                std::any_of(loads.begin() + static_cast<std::ptrdiff_t>(i) + 1, loads.end(),
                            [&](const auto& later) { return later.first == loads[i].first; });
            if (!overwritten) {
                EXPECT_TRUE(registerHolds(1, loads[i].first, loads[i].second))
                    << "pixel constant load " << i << " at register " << loads[i].first;
            }
        }
    }

    std::vector<int> stages;
    std::vector<const DvTexture*> textures;
    for (std::uint32_t s = 0; s < fft::FFT_STAGE_COUNT; ++s) {
        const Texture* level = context.stage(s).boundTexture;
        if (!level || !level->container()) continue;
        stages.push_back(static_cast<int>(s));
        textures.push_back(level->container()->backendTexture);
    }
    if (!stages.empty()) {
        EXPECT_EQ(info.samplerStages, stages);
        EXPECT_EQ(info.samplerTextures, textures);
    }
    EXPECT_EQ(info.executable, context.gpuProgram());
}

class DriverDraws : public driver_test::DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        context = RenderContext::findLive(context_);
        ASSERT_NE(context, nullptr);
        vb = createVertexBuffer(FVF_XYZ_DIFFUSE, 16 * 8);  // 8 vertices
        ASSERT_NE(vb, 0u);
    }
    void TearDown() override {
        if (vb) {
            EXPECT_EQ(destroyResource(vb), HR_OK);
        }
        DriverTest::TearDown();
    }
    // Names of the backend calls since the trace was last cleared.
    static std::vector<std::string> callNames() {
        std::vector<std::string> names;
        for (const std::string& line : host::trace("dv").lines())
            names.push_back(line.substr(0, line.find(' ')));
        return names;
    }
    static std::vector<std::string> withDraw(const char* draw) {
        std::vector<std::string> calls = PRE_DRAW_CALLS;
        calls.push_back(draw);
        return calls;
    }
    std::vector<host::DvDrawRecord> draws() const {
        return host::dvContextInfo(context->backendContext()).draws;
    }
    // A scene with the vertex buffer bound; the traces and compiles start
    // empty after it.
    void beginScene() {
        CommandBufferWriter w;
        w.beginScene();
        w.setStreamSource(0, vb);
        ASSERT_EQ(run(w), HR_OK);
        compiler_stub::reset();
        host::trace("dv").clear();
    }
    HRESULT draw(Word type, Word start, Word count) {
        CommandBufferWriter w;
        w.drawPrimitive(type, start, count);
        return run(w);
    }

    RenderContext* context = nullptr;
    Word vb = 0;
};

// A triangle: the pre-draw calls in their order, then the draw; the first
// draw compiles the state's two programs, an identical second one nothing,
// and one changed state exactly one new program.
TEST_F(DriverDraws, TriangleThroughTheEntryPoints) {
    beginScene();
    ASSERT_EQ(draw(4, 0, 1), HR_OK);
    EXPECT_EQ(callNames(), withDraw("dv_primitive_drawarrays"));
    EXPECT_EQ(compiler_stub::compiles().size(), 2u);
    ASSERT_EQ(draws().size(), 1u);
    EXPECT_EQ(draws()[0].call, "drawarrays");
    EXPECT_EQ(draws()[0].mode, 4);
    EXPECT_EQ(draws()[0].start, 0);
    EXPECT_EQ(draws()[0].count, 3);
    EXPECT_EQ(host::dvContextInfo(context->backendContext()).attributeMap[0],
              0);  // position is input 0
    const host::DvProgramInfo program = host::dvProgramInfo(context->gpuProgram());
    EXPECT_TRUE(program.valid);
    EXPECT_EQ(program.executableLoads, 1);

    host::trace("dv").clear();
    ASSERT_EQ(draw(4, 0, 1), HR_OK);
    EXPECT_EQ(compiler_stub::compiles().size(), 2u);
    EXPECT_EQ(callNames(), withDraw("dv_primitive_drawarrays"));

    // A state only the vertex key holds: one vertex program.
    CommandBufferWriter w;
    w.setRenderState(RS_LOCAL_VIEWER, 0);
    ASSERT_EQ(run(w), HR_OK);
    ASSERT_EQ(draw(4, 0, 1), HR_OK);
    ASSERT_EQ(compiler_stub::compiles().size(), 3u);
    EXPECT_EQ(compiler_stub::compiles()[2].linkInput.linkMode,
              1);  // a vertex program, linked to the pixel one

    // Back to the first state: both programs come from the caches.
    w.clear();
    w.setRenderState(RS_LOCAL_VIEWER, 1);
    ASSERT_EQ(run(w), HR_OK);
    ASSERT_EQ(draw(4, 0, 1), HR_OK);
    EXPECT_EQ(compiler_stub::compiles().size(), 3u);
    EXPECT_EQ(draws().size(), 4u);
}

// What the pre-draw step keeps between draws follows the state: the
// combined matrix follows a changed transform, the linker data the bound
// programs, the attribute map the bound vertex buffer's elements.
TEST_F(DriverDraws, PreparedStateFollowsChanges) {
    beginScene();
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const float scale[16] = {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1};
    CommandBufferWriter w;
    for (Word type = 0; type < 3; ++type) w.setTransformFloat(type, identity);
    ASSERT_EQ(run(w), HR_OK);
    ASSERT_EQ(draw(4, 0, 1), HR_OK);
    EXPECT_EQ(context->combinedMatrix()[0], 1.0f);
    const std::vector<BYTE> linkedA = host::dvProgramInfo(context->gpuProgram()).linkerData;
    const std::vector<int> mapA = host::dvContextInfo(context->backendContext()).attributeMap;

    w.clear();
    w.setTransformFloat(1, scale);  // the view
    ASSERT_EQ(run(w), HR_OK);
    ASSERT_EQ(draw(4, 0, 1), HR_OK);
    EXPECT_EQ(context->combinedMatrix()[0], 2.0f);
    EXPECT_EQ(context->combinedMatrix()[5], 3.0f);
    EXPECT_EQ(context->combinedMatrix()[10], 4.0f);
    // The position variant changed with the matrix: so did the linker data.
    const std::vector<BYTE> linkedB = host::dvProgramInfo(context->gpuProgram()).linkerData;
    EXPECT_NE(linkedB, linkedA);

    w.clear();
    w.setTransformFloat(1, identity);
    ASSERT_EQ(run(w), HR_OK);
    ASSERT_EQ(draw(4, 0, 1), HR_OK);
    EXPECT_EQ(context->combinedMatrix()[0], 1.0f);
    EXPECT_EQ(host::dvProgramInfo(context->gpuProgram()).linkerData, linkedA);

    // A buffer with specular colours and a texture set maps more inputs.
    const Word wide = createVertexBuffer(FVF_XYZ_DIFFUSE | 0x80 | 0x100, 28 * 4);
    ASSERT_NE(wide, 0u);
    w.clear();
    w.setStreamSource(0, wide);
    ASSERT_EQ(run(w), HR_OK);
    ASSERT_EQ(draw(4, 0, 1), HR_OK);
    const std::vector<int> mapWide = host::dvContextInfo(context->backendContext()).attributeMap;
    ASSERT_GE(mapA.size(), 4u);
    ASSERT_GE(mapWide.size(), 4u);
    EXPECT_EQ(mapA[2], -1);     // position and diffuse only
    EXPECT_NE(mapWide[2], -1);  // specular
    EXPECT_NE(mapWide[3], -1);  // texture set 0
    w.clear();
    w.setStreamSource(0, vb);
    ASSERT_EQ(run(w), HR_OK);
    ASSERT_EQ(draw(4, 0, 1), HR_OK);
    EXPECT_EQ(host::dvContextInfo(context->backendContext()).attributeMap, mapA);
    EXPECT_EQ(destroyResource(wide), HR_OK);
}

// The shade mask follows the shade mode when nothing else changed between
// two draws: flat shading hands the pixel program's mask, smooth shading
// every bit.
TEST_F(DriverDraws, ShadeMaskFollowsTheShadeModeAlone) {
    beginScene();
    const auto shadeMask = [this] {
        return host::dvContextInfo(context->backendContext()).shadeModeMask;
    };
    CommandBufferWriter w;
    w.setRenderState(RS_SHADE_MODE, 2);
    ASSERT_EQ(run(w), HR_OK);
    ASSERT_EQ(draw(4, 0, 1), HR_OK);
    // The stand-in compiler's programs interpolate nothing flat: give the
    // bound program a mask of its own.
    const DWORD flat = 0x0000FF0Fu;
    context->pipeline()->pixel().current()->shadeMask = flat;
    w.clear();
    w.setRenderState(RS_SHADE_MODE, 1);
    ASSERT_EQ(run(w), HR_OK);
    ASSERT_EQ(draw(4, 0, 1), HR_OK);
    EXPECT_EQ(shadeMask(), flat);
    w.clear();
    w.setRenderState(RS_SHADE_MODE, 2);
    ASSERT_EQ(run(w), HR_OK);
    ASSERT_EQ(draw(4, 0, 1), HR_OK);
    EXPECT_EQ(shadeMask(), 0xFFFFFFFFu);
    ASSERT_EQ(draw(4, 0, 1), HR_OK);
    EXPECT_EQ(shadeMask(), 0xFFFFFFFFu);
    w.clear();
    w.setRenderState(RS_SHADE_MODE, 1);
    ASSERT_EQ(run(w), HR_OK);
    ASSERT_EQ(draw(4, 0, 1), HR_OK);
    EXPECT_EQ(shadeMask(), flat);
}

// A state change that keeps both programs still reaches their constants:
// the viewport the vertex constants, the texture factor the pixel constants.
TEST_F(DriverDraws, ConstantsFollowStateTheProgramsDoNotHold) {
    beginScene();
    ASSERT_EQ(draw(4, 0, 1), HR_OK);
    const auto constants = [this](int stage) {
        return host::dvContextInfo(context->backendContext()).constants[stage];
    };
    const std::vector<float> vertexA = constants(0), pixelA = constants(1);
    ASSERT_FALSE(vertexA.empty());
    ASSERT_FALSE(pixelA.empty());
    ASSERT_EQ(draw(4, 0, 1), HR_OK);
    EXPECT_EQ(constants(0), vertexA);
    EXPECT_EQ(constants(1), pixelA);

    CommandBufferWriter w;
    w.setViewport(0, 0, 64, 32, 0.0f, 1.0f);
    ASSERT_EQ(run(w), HR_OK);
    ASSERT_EQ(draw(4, 0, 1), HR_OK);
    const std::vector<float> vertexB = constants(0);
    EXPECT_NE(vertexB, vertexA);
    EXPECT_NE(std::find(vertexB.begin(), vertexB.end(), 32.0f), vertexB.end());   // width / 2
    EXPECT_NE(std::find(vertexB.begin(), vertexB.end(), -16.0f), vertexB.end());  // -height / 2
    EXPECT_EQ(constants(1), pixelA);

    // Stage 0 selects the texture factor: a pixel program with the factor
    // as a constant; then only the factor's value changes.
    w.clear();
    w.setTextureStageState(0, TSS_COLOR_OP, 2);
    w.setTextureStageState(0, TSS_COLOR_ARG1, 3);
    w.setRenderState(RS_TEXTURE_FACTOR, 0xFF000000);
    ASSERT_EQ(run(w), HR_OK);
    ASSERT_EQ(draw(4, 0, 1), HR_OK);
    const std::size_t compiled = compiler_stub::compiles().size();
    const std::vector<float> pixelB = constants(1);
    w.clear();
    w.setRenderState(RS_TEXTURE_FACTOR, 0xFF00FF00);
    ASSERT_EQ(run(w), HR_OK);
    ASSERT_EQ(draw(4, 0, 1), HR_OK);
    const std::vector<float> pixelC = constants(1);
    EXPECT_NE(pixelC, pixelB);
    EXPECT_EQ(std::count(pixelC.begin(), pixelC.end(), 1.0f),
              std::count(pixelB.begin(), pixelB.end(), 1.0f) + 1);
    EXPECT_EQ(compiler_stub::compiles().size(), compiled);  // the same programs
}

// A new context's state-change word has every bit set, so its first draw
// runs the pre-draw step even when no state command came before it. A
// context whose word were 0 would skip the step and draw with no program.
TEST_F(DriverDraws, FirstDrawPreparesStateWhateverCameBefore) {
    beginScene();
    EXPECT_EQ(context->stateChanges(), INITIAL_STATE_CHANGES);
    ASSERT_EQ(draw(4, 0, 1), HR_OK);
    EXPECT_EQ(callNames(), withDraw("dv_primitive_drawarrays"));

    Word second = 0;
    ASSERT_EQ(createContext(second), HR_OK);
    RenderContext* bare = RenderContext::findLive(second);
    ASSERT_NE(bare, nullptr);
    CommandBufferWriter w;
    w.beginScene();
    w.setStreamSource(0, vb);
    ASSERT_EQ(run(second, w.data(), 0, w.size()), HR_OK);
    RenderContextTestAccess::clearStateChanges(*bare);
    host::trace("dv").clear();
    w.clear();
    w.drawPrimitive(4, 0, 1);
    ASSERT_EQ(run(second, w.data(), 0, w.size()), HR_OK);
    EXPECT_EQ(callNames(), std::vector<std::string>{"dv_primitive_drawarrays"});
    EXPECT_EQ(host::dvProgramInfo(bare->gpuProgram()).executableLoads, 0);
    EXPECT_EQ(bare->pipeline()->pixel().current(), nullptr);
    EXPECT_EQ(destroyContext(second), HR_OK);
}

// Indexed draws run the pre-draw step every time and hand the index buffer's
// CPU copy and backend buffer over, with the index size of its format.
TEST_F(DriverDraws, IndexedDrawsTakeTheBoundIndexBuffer) {
    const Word ib16 = createIndexBuffer(INDEX_16, 2 * 6);
    const Word ib32 = createIndexBuffer(INDEX_32, 4 * 3);
    ASSERT_NE(ib16, 0u);
    ASSERT_NE(ib32, 0u);
    beginScene();
    CommandBufferWriter w;
    w.setIndices(ib16);
    w.drawIndexedPrimitive(4, 0, 3, 3, 1, 0);  // indices 3-5
    ASSERT_EQ(run(w), HR_OK);
    EXPECT_EQ(callNames(), withDraw("dv_primitive_drawelements"));
    // An identical draw compiles nothing but still prepares.
    host::trace("dv").clear();
    w.clear();
    w.drawIndexedPrimitive(4, 0, 3, 3, 1, 0);
    ASSERT_EQ(run(w), HR_OK);
    EXPECT_EQ(callNames(), withDraw("dv_primitive_drawelements"));
    EXPECT_EQ(compiler_stub::compiles().size(), 2u);

    w.clear();
    w.setIndices(ib32);
    w.drawIndexedPrimitive(4, 2, 3, 0, 1, 5);  // vertices 7-9 of 8: refused
    w.drawIndexedPrimitive(4, 2, 3, 0, 1, 3);  // vertices 5-7
    ASSERT_EQ(run(w), E_FAIL);
    const auto recorded = draws();
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0].call, "drawelements");
    EXPECT_EQ(recorded[0].indexSize, 0);
    EXPECT_EQ(recorded[0].start, 3);
    EXPECT_EQ(recorded[0].count, 3);
    EXPECT_NE(recorded[0].indexBuffer, nullptr);
    EXPECT_EQ(recorded[2].indexSize, 1);
    EXPECT_EQ(recorded[2].start, 0);
    EXPECT_NE(recorded[2].indexBuffer, recorded[0].indexBuffer);

    w.clear();
    w.setIndices(0);
    ASSERT_EQ(run(w), HR_OK);
    EXPECT_EQ(destroyResource(ib16), HR_OK);
    EXPECT_EQ(destroyResource(ib32), HR_OK);
}

// Line primitives with RS_LAST_PIXEL set are drawn inside the last-pixel
// enable; other primitives, and lines without the state, are not.
TEST_F(DriverDraws, LastPixelBracketsLineDraws) {
    beginScene();
    ASSERT_EQ(context->renderState(RS_LAST_PIXEL), 1u);
    ASSERT_EQ(draw(3, 0, 5), HR_OK);  // a strip of 5 lines: 6 vertices
    std::vector<std::string> lines = host::trace("dv").linesStartingWith("dv_state_enables");
    ASSERT_EQ(lines.size(), 2u);
    std::vector<std::string> names = callNames();
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[names.size() - 3], "dv_state_enables");
    EXPECT_EQ(names[names.size() - 2], "dv_primitive_drawarrays");
    EXPECT_EQ(names.back(), "dv_state_enables");
    EXPECT_NE(lines[0].find(" 0x8000 1"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" 0x8000 0"), std::string::npos) << lines[1];
    EXPECT_EQ(draws().back().mode, 3);
    EXPECT_EQ(draws().back().count, 6);

    host::trace("dv").clear();
    ASSERT_EQ(draw(4, 0, 2), HR_OK);  // triangles: no bracket
    EXPECT_TRUE(host::trace("dv").linesStartingWith("dv_state_enables").empty());
    CommandBufferWriter w;
    w.setRenderState(RS_LAST_PIXEL, 0);
    ASSERT_EQ(run(w), HR_OK);
    host::trace("dv").clear();
    ASSERT_EQ(draw(2, 0, 4), HR_OK);  // 4 lines: 8 vertices
    EXPECT_TRUE(host::trace("dv").linesStartingWith("dv_state_enables").empty());
    EXPECT_EQ(draws().back().mode, 1);
    EXPECT_EQ(draws().back().count, 8);
}

// Filling the pixel cache to its limit: the next new program flushes it,
// the draw binds the new program, and the old state compiles again.
TEST_F(DriverDraws, FullCacheFlushesAndDrawingGoesOn) {
    beginScene();
    ASSERT_EQ(draw(4, 0, 1), HR_OK);
    fft::PixelFftCache& cache = context->pipeline()->pixel().cache();
    for (std::uint32_t n = cache.programCount(); n <= 1024; ++n) {
        fft::PixelFftKey key{};
        key.flags = 0x80000000u | n;  // keys no state produces
        cache.insert(cache.createProgram(key));
    }
    EXPECT_EQ(cache.programCount(), 1025u);
    const std::size_t before = compiler_stub::compiles().size();

    CommandBufferWriter w;
    w.setTextureStageState(0, TSS_COLOR_OP, 3);  // select argument 2 of stage 0
    ASSERT_EQ(run(w), HR_OK);
    host::trace("dv").clear();
    ASSERT_EQ(draw(4, 0, 1), HR_OK);
    EXPECT_EQ(cache.programCount(), 1u);
    EXPECT_GT(compiler_stub::compiles().size(), before);
    EXPECT_EQ(callNames(), withDraw("dv_primitive_drawarrays"));

    w.clear();
    w.setTextureStageState(0, TSS_COLOR_OP, 2);
    ASSERT_EQ(run(w), HR_OK);
    ASSERT_EQ(draw(4, 0, 1), HR_OK);
    EXPECT_EQ(cache.programCount(), 2u);  // the first state's program, compiled again
    EXPECT_EQ(draws().size(), 3u);
}

// A compile that fails reaches the command buffer's result; the draw goes on
// with the programs that are bound.
TEST_F(DriverDraws, FailedCompileIsReportedAndTheDrawGoesOn) {
    beginScene();
    ASSERT_EQ(draw(4, 0, 1), HR_OK);
    CommandBufferWriter w;
    w.setRenderState(RS_LOCAL_VIEWER, 0);
    ASSERT_EQ(run(w), HR_OK);
    compiler_stub::failNthCompile(1);
    EXPECT_EQ(draw(4, 0, 1), E_FAIL);
    EXPECT_EQ(draws().size(), 2u);
    // The failed program is never bound: the same state fails again, and
    // the state before it still draws.
    EXPECT_EQ(draw(4, 0, 1), E_FAIL);
    w.clear();
    w.setRenderState(RS_LOCAL_VIEWER, 1);
    ASSERT_EQ(run(w), HR_OK);
    EXPECT_EQ(draw(4, 0, 1), HR_OK);
}

// A draw after changes that only the vertex constants read (the world, the
// view, the material, the ambient colour, the viewport) hands the backend
// the new vertex constants alone: all else it holds is what the last step
// handed it for the same programs. Any other change, no change at all, or a
// last step that could not bind its programs hands over everything again.
TEST_F(DriverDraws, ChangesOnlyTheVertexConstantsReadHandOverThoseAlone) {
    beginScene();
    CommandBufferWriter w;
    // Lit (a context's first switch-on is taken as off): the vertex program
    // reads the material and the ambient colour too.
    w.setRenderState(RS_LIGHTING, 1);
    w.setRenderState(RS_LIGHTING, 1);
    // A world off the identity, a view and a projection at it: the combined
    // matrix stays off the identity through the world and view changes
    // below (which would change the vertex key).
    const auto matrix = [](float a, float b) {
        std::vector<float> m = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        m[0] = a, m[12] = b;
        return m;
    };
    w.setTransformFloat(0, matrix(1, 0.125f).data());
    w.setTransformFloat(1, matrix(1, 0).data());
    w.setTransformFloat(2, matrix(1, 0).data());
    ASSERT_EQ(run(w), HR_OK);
    ASSERT_EQ(draw(4, 0, 1), HR_OK);
    const std::vector<std::string> constantsAlone = {"dv_gpuprogram_loadconstants",
                                                     "dv_primitive_drawarrays"};
    struct Case {
        const char* name;
        std::function<void(CommandBufferWriter&)> write;
        bool alone;
        bool newConstants = true;  // some vertex constant changes
    };
    const Word material[13] = {std::bit_cast<Word>(0.5f), std::bit_cast<Word>(0.25f)};
    const Case cases[] = {
        {"world moved", [&](auto& c) { c.setTransformFloat(0, matrix(1, 0.5f).data()); }, true},
        {"world turned", [&](auto& c) { c.setTransformFloat(0, matrix(0.5f, 0.5f).data()); }, true},
        {"view", [&](auto& c) { c.setTransformFloat(1, matrix(1, -1).data()); }, true},
        {"material", [&](auto& c) { c.setMaterial(material, VALUE_FORMAT_FLOAT); }, true},
        {"ambient colour", [&](auto& c) { c.setRenderState(RS_AMBIENT, 0xFF203040u); }, true},
        {"viewport", [&](auto& c) { c.setViewport(1, 2, 30, 40, 0.0f, 1.0f); }, true},
        {"world and view",
         [&](auto& c) {
             c.setTransformFloat(0, matrix(2, 0.125f).data());
             c.setTransformFloat(1, matrix(1, 0.5f).data());
         },
         true},
        {"nothing", [](auto&) {}, false},
        {"projection", [&](auto& c) { c.setTransformFloat(2, matrix(0.5f, 0).data()); }, false},
        {"world and fog colour",
         [&](auto& c) {
             c.setTransformFloat(0, matrix(1, 0.75f).data());
             c.setRenderState(RS_FOG_COLOR, 0xFF00FF00u);
         },
         false},
        {"world and texture factor",
         [&](auto& c) {
             c.setTransformFloat(0, matrix(1, 0.25f).data());
             c.setRenderState(RS_TEXTURE_FACTOR, 0x80808080u);
         },
         false},
        {"the same world again", [&](auto& c) { c.setTransformFloat(0, matrix(1, 0.25f).data()); },
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> before =
            host::dvContextInfo(context->backendContext()).constants[0];
        w.clear();
        c.write(w);
        ASSERT_EQ(run(w), HR_OK);
        host::trace("dv").clear();
        ASSERT_EQ(draw(4, 0, 1), HR_OK);
        EXPECT_EQ(callNames(), c.alone ? constantsAlone : withDraw("dv_primitive_drawarrays"));
        expectBackendHoldsTheBoundPrograms(*context, *context->pipeline());
        if (c.alone && c.newConstants) {
            EXPECT_NE(host::dvContextInfo(context->backendContext()).constants[0], before);
        }
    }

    // A step that could not bind the program of its state hands over
    // everything at the next step, whatever changed since.
    w.clear();
    w.setRenderState(RS_LOCAL_VIEWER, 0);
    ASSERT_EQ(run(w), HR_OK);
    compiler_stub::failNthCompile(1);
    EXPECT_EQ(draw(4, 0, 1), E_FAIL);
    w.clear();
    w.setTransformFloat(0, matrix(1, 1.5f).data());
    ASSERT_EQ(run(w), HR_OK);
    host::trace("dv").clear();
    EXPECT_EQ(draw(4, 0, 1), E_FAIL);
    EXPECT_NE(callNames(), constantsAlone);
    // Back at a state whose programs bind: a full step, then the world
    // alone again.
    w.clear();
    w.setRenderState(RS_LOCAL_VIEWER, 1);
    ASSERT_EQ(run(w), HR_OK);
    host::trace("dv").clear();
    ASSERT_EQ(draw(4, 0, 1), HR_OK);
    EXPECT_EQ(callNames(), withDraw("dv_primitive_drawarrays"));
    w.clear();
    w.setTransformFloat(0, matrix(1, 2.5f).data());
    ASSERT_EQ(run(w), HR_OK);
    host::trace("dv").clear();
    ASSERT_EQ(draw(4, 0, 1), HR_OK);
    EXPECT_EQ(callNames(), constantsAlone);
    expectBackendHoldsTheBoundPrograms(*context, *context->pipeline());

    // A GPU program attached since holds nothing of the last step: the
    // world alone hands it everything (and the context's own again after).
    DvProgram* other = dv_gpuprogram_alloc(context->backendContext());
    ASSERT_NE(other, nullptr);
    context->pipeline()->attachGpuProgram(other);
    for (DvProgram* attached : {other, context->gpuProgram()}) {
        if (attached != other) context->pipeline()->attachGpuProgram(attached);
        w.clear();
        w.setTransformFloat(0, matrix(1, attached == other ? 3.5f : 4.5f).data());
        ASSERT_EQ(run(w), HR_OK);
        host::trace("dv").clear();
        ASSERT_EQ(draw(4, 0, 1), HR_OK);
        EXPECT_EQ(callNames(), withDraw("dv_primitive_drawarrays"));
        EXPECT_EQ(host::dvProgramInfo(attached).boundBinaries.size(), 4u);
    }
    dv_gpuprogram_free(context->backendContext(), other);
    expectBackendHoldsTheBoundPrograms(*context, *context->pipeline());
}

// The material sources are stored as sent, whatever their value: only their
// two low bits reach the vertex key, so no value indexes or shifts anything.
// A lit draw with colour vertex on then binds a program whose key holds
// those bits; two low bits of 3 name no source, and the draw reports the
// failure the way any program that cannot be translated does.
TEST_F(DriverDraws, MaterialSourcesOfAnyValueReachTheKeyByTheirLowBits) {
    const Word vbLit = createVertexBuffer(0x148, 36 * 8);  // normal, diffuse, one set
    ASSERT_NE(vbLit, 0u);
    beginScene();
    CommandBufferWriter w;
    w.setStreamSource(0, vbLit);
    // A context's first switch-on is taken as off.
    w.setRenderState(RS_LIGHTING, 1);
    w.setRenderState(RS_LIGHTING, 1);
    w.setRenderState(RS_COLOR_VERTEX, 1);
    ASSERT_EQ(run(w), HR_OK);
    struct Case {
        Word id;
        Word shift;  // of the source's two bits in the key's lighting word
    };
    const Case sources[] = {{RS_DIFFUSE_MATERIAL_SOURCE, fft::VL_DIFFUSE_SOURCE_SHIFT},
                            {RS_SPECULAR_MATERIAL_SOURCE, fft::VL_SPECULAR_SOURCE_SHIFT},
                            {RS_AMBIENT_MATERIAL_SOURCE, fft::VL_AMBIENT_SOURCE_SHIFT}};
    //                    value   low bits
    const Word values[] = {4,           // 0
                           5,           // 1
                           6,           // 2
                           0x80000001,  // 1
                           0xFFFFFFFC,  // 0
                           3,           // 3: no source
                           0x7FFFFFFF,  // 3
                           1};          // back to a source the buffer carries
    for (const Case& source : sources) {
        for (const Word value : values) {
            SCOPED_TRACE(testing::Message() << "state " << source.id << " value " << value);
            w.clear();
            w.setRenderState(RS_DIFFUSE_MATERIAL_SOURCE, 0);
            w.setRenderState(RS_SPECULAR_MATERIAL_SOURCE, 0);
            w.setRenderState(RS_AMBIENT_MATERIAL_SOURCE, 0);
            w.setRenderState(source.id, value);
            ASSERT_EQ(run(w), HR_OK);
            EXPECT_EQ(context->renderState(source.id), value);
            const bool named = value % 4 != 3;
            EXPECT_EQ(draw(4, 0, 1), named ? HR_OK : E_FAIL);
            if (!named) continue;
            const Word lighting = context->pipeline()->vertex().current()->key.lighting;
            // The field from the colour-vertex bit (kept by a source that is
            // not 0 as sent, 4 too) to the ambient source: the other two
            // sources stay 0.
            const Word field = (value % 4) << source.shift | fft::VL_COLOR_VERTEX;
            EXPECT_EQ(lighting & 0xFE0u, field);
        }
    }
    EXPECT_EQ(destroyResource(vbLit), HR_OK);
}

// Every refused draw sets the sticky error, reaches no backend call and
// records no draw, whatever the record asks for.
TEST_F(DriverDraws, RefusedDrawsReadNothing) {
    const Word ib = createIndexBuffer(INDEX_16, 2 * 6);  // 6 indices
    ASSERT_NE(ib, 0u);
    struct Case {
        const char* name;
        bool inScene, vertices, indices;
        void (*write)(CommandBufferWriter&);
    };
    const Case cases[] = {
        {"outside a scene", false, true, true,
         [](CommandBufferWriter& w) { w.drawPrimitive(4, 0, 1); }},
        {"indexed outside a scene", false, true, true,
         [](CommandBufferWriter& w) { w.drawIndexedPrimitive(4, 0, 3, 0, 1, 0); }},
        {"no vertex buffer", true, false, true,
         [](CommandBufferWriter& w) { w.drawPrimitive(4, 0, 1); }},
        {"indexed without vertex buffer", true, false, true,
         [](CommandBufferWriter& w) { w.drawIndexedPrimitive(4, 0, 3, 0, 1, 0); }},
        {"indexed without index buffer", true, true, false,
         [](CommandBufferWriter& w) { w.drawIndexedPrimitive(4, 0, 3, 0, 1, 0); }},
        {"start vertex at the end", true, true, true,
         [](CommandBufferWriter& w) { w.drawPrimitive(1, 8, 1); }},
        {"start plus count past the end", true, true, true,
         [](CommandBufferWriter& w) { w.drawPrimitive(4, 6, 1); }},
        {"count past the end", true, true, true,
         [](CommandBufferWriter& w) { w.drawPrimitive(5, 0, 7); }},
        {"count beyond 32 bits", true, true, true,
         [](CommandBufferWriter& w) { w.drawPrimitive(2, 0, 0x80000000u); }},
        {"start vertex wraps", true, true, true,
         [](CommandBufferWriter& w) { w.drawPrimitive(4, 0xFFFFFFFFu, 1); }},
        {"type 0", true, true, true, [](CommandBufferWriter& w) { w.drawPrimitive(0, 0, 1); }},
        {"type 7", true, true, true, [](CommandBufferWriter& w) { w.drawPrimitive(7, 0, 1); }},
        {"indexed type 7", true, true, true,
         [](CommandBufferWriter& w) { w.drawIndexedPrimitive(7, 0, 3, 0, 1, 0); }},
        {"indices past the index buffer", true, true, true,
         [](CommandBufferWriter& w) { w.drawIndexedPrimitive(4, 0, 3, 4, 1, 0); }},
        {"start index past the index buffer", true, true, true,
         [](CommandBufferWriter& w) { w.drawIndexedPrimitive(4, 0, 3, 7, 0, 0); }},
        {"minimum index at the vertex count", true, true, true,
         [](CommandBufferWriter& w) { w.drawIndexedPrimitive(4, 8, 0, 0, 1, 0); }},
        {"vertex range past the end", true, true, true,
         [](CommandBufferWriter& w) { w.drawIndexedPrimitive(4, 2, 3, 0, 1, 4); }},
        {"base vertex wraps", true, true, true,
         [](CommandBufferWriter& w) { w.drawIndexedPrimitive(4, 2, 3, 0, 1, 0xFFFFFFFFu); }},
    };
    for (const Case& c : cases) {
        CommandBufferWriter w;
        if (c.inScene) w.beginScene();
        w.setStreamSource(0, c.vertices ? vb : 0);
        w.setIndices(c.indices ? ib : 0);
        ASSERT_EQ(run(w), HR_OK) << c.name;
        host::trace("dv").clear();
        const std::size_t drawn = draws().size();
        w.clear();
        c.write(w);
        EXPECT_EQ(run(w), E_FAIL) << c.name;
        EXPECT_EQ(draws().size(), drawn) << c.name;
        EXPECT_TRUE(host::trace("dv").lines().empty())
            << c.name << ": " << host::trace("dv").lines().front();
        w.clear();
        if (c.inScene) w.endScene();
        ASSERT_EQ(run(w), HR_OK) << c.name;
    }
    // Edge of the accepted range: an indexed draw of no primitives whose
    // start index equals the index count.
    CommandBufferWriter w;
    w.beginScene();
    w.setStreamSource(0, vb);
    w.setIndices(ib);
    w.drawIndexedPrimitive(4, 0, 8, 6, 0, 0);
    w.drawPrimitive(4, 5, 1);  // the last three vertices
    w.setIndices(0);
    w.endScene();
    EXPECT_EQ(run(w), HR_OK);
    EXPECT_EQ(destroyResource(ib), HR_OK);
}

// Process-vertices: the pre-draw step in process-vertices mode, the
// destination's processed element list and the backend call; the mode ends
// with the record.
TEST_F(DriverDraws, ProcessVerticesWritesTheDestination) {
    const Word dest = createVertexBuffer(FVF_XYZRHW_DIFFUSE, 20 * 4);
    ASSERT_NE(dest, 0u);
    beginScene();
    CommandBufferWriter w;
    w.setRenderState(RS_SPECULAR_ENABLE, 0);
    w.setRenderState(RS_FOG_ENABLE, 0);
    w.processVertices(2, 1, 3, dest, 0);
    ASSERT_EQ(run(w), HR_OK);
    // After the render states: the pre-draw step, the process call, then
    // the conversion of the written vertices to fixed point (the
    // destination's xyzrhw form is fixed point), which locks and unlocks it.
    const std::vector<std::string> names = callNames();
    const auto first = std::find(names.begin(), names.end(), "dv_gpuprogram_setshaderbinary");
    std::vector<std::string> expected = withDraw("dv_process_vertices");
    for (const char* call : {"dv_vbo_sync_client_buffer", "dv_vbo_cache_valid",
                             "dv_vbo_cache_buffer", "dv_vbo_setelements_stride"})
        expected.push_back(call);
    EXPECT_EQ(std::vector<std::string>(first, names.end()), expected);
    ASSERT_EQ(draws().size(), 1u);
    EXPECT_EQ(draws()[0].call, "process_vertices");
    EXPECT_EQ(draws()[0].start, 2);
    EXPECT_EQ(draws()[0].dstIndex, 1);
    EXPECT_EQ(draws()[0].count, 3);
    EXPECT_FALSE(context->processVerticesMode());
    EXPECT_EQ(context->processVerticesDest(), nullptr);
    auto* destination = static_cast<VertexBuffer*>(D3dmDriver::findResource(dest));
    ASSERT_NE(destination, nullptr);
    EXPECT_TRUE(destination->writtenByBackend());
    // The program of process-vertices mode is its own.
    EXPECT_EQ(compiler_stub::compiles().size(), 2u);
    EXPECT_EQ(destroyResource(dest), HR_OK);
}

// A draw right after process-vertices in the same buffer binds the program
// of a draw again, not the one process-vertices mode bound; and a draw right
// after a texture is destroyed re-derives its stage.
TEST_F(DriverDraws, DrawAfterProcessVerticesOrADestroyedTextureRebuildsItsPrograms) {
    const Word dest = createVertexBuffer(FVF_XYZRHW_DIFFUSE, 20 * 4);
    ASSERT_NE(dest, 0u);
    beginScene();
    CommandBufferWriter w;
    w.setRenderState(RS_SPECULAR_ENABLE, 0);
    w.setRenderState(RS_FOG_ENABLE, 0);
    w.drawPrimitive(4, 0, 1);
    ASSERT_EQ(run(w), HR_OK);
    const fft::VertexFftProgram* drawProgram = context->pipeline()->vertex().current();
    ASSERT_NE(drawProgram, nullptr);
    EXPECT_EQ(drawProgram->key.control & fft::VC_PROCESS_VERTICES, 0u);

    w.clear();
    w.processVertices(0, 0, 3, dest, 0);
    w.drawPrimitive(4, 0, 1);
    ASSERT_EQ(run(w), HR_OK);
    // (Process-vertices mode may have disabled stages, so the program need
    // not be the first one; it is one of a draw.)
    ASSERT_NE(context->pipeline()->vertex().current(), nullptr);
    EXPECT_EQ(context->pipeline()->vertex().current()->key.control & fft::VC_PROCESS_VERTICES, 0u);
    const auto recorded = draws();
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[1].call, "process_vertices");

    // Stage 0 modulates a texture: with the texture bound it reads it; once
    // the texture is destroyed the stage cannot run and the pixel program
    // changes back.
    const Word texture = createTexture(8, 8, 2, 1)[0];
    w.clear();
    w.setTextureStageState(0, TSS_COLOR_OP, 4);
    w.setTextureStageState(0, TSS_COLOR_ARG1, 2);
    w.setTextureStageState(0, TSS_TEXTURE, texture);
    w.drawPrimitive(4, 0, 1);
    ASSERT_EQ(run(w), HR_OK);
    const fft::PixelFftProgram* textured = context->pipeline()->pixel().current();
    EXPECT_EQ(context->stage(0).readsTexture, 1u);
    EXPECT_EQ(destroyResource(texture), HR_OK);
    w.clear();
    w.drawPrimitive(4, 0, 1);
    ASSERT_EQ(run(w), HR_OK);
    EXPECT_EQ(context->stage(0).enabled, 0u);
    EXPECT_NE(context->pipeline()->pixel().current(), textured);
    EXPECT_EQ(destroyResource(dest), HR_OK);
}

// Refused process-vertices records: the destination must be a vertex
// buffer with transformed positions, and both ranges must lie inside their
// buffers.
TEST_F(DriverDraws, RefusedProcessVerticesReadNothing) {
    const Word dest = createVertexBuffer(FVF_XYZRHW_DIFFUSE, 20 * 4);  // 4 vertices
    const Word untransformed = createVertexBuffer(FVF_XYZ_DIFFUSE, 16 * 4);
    const Word ib = createIndexBuffer(INDEX_16, 12);
    ASSERT_NE(dest, 0u);
    ASSERT_NE(untransformed, 0u);
    ASSERT_NE(ib, 0u);
    beginScene();
    CommandBufferWriter w;
    w.setRenderState(RS_SPECULAR_ENABLE, 0);
    w.setRenderState(RS_FOG_ENABLE, 0);
    ASSERT_EQ(run(w), HR_OK);
    struct Case {
        const char* name;
        Word sourceStart, destIndex, count, dest, flags;
    };
    const Case cases[] = {
        {"no destination", 0, 0, 1, 0, 0},
        {"destination not a resource", 0, 0, 1, 0xDEADBEE0u, 0},
        {"destination an index buffer", 0, 0, 1, ib, 0},
        {"destination untransformed", 0, 0, 1, untransformed, 0},
        {"source start at the end", 8, 0, 0, dest, 0},
        {"source range past the end", 6, 0, 3, dest, 0},
        {"destination index at the end", 0, 4, 0, dest, 0},
        {"destination range past the end", 0, 2, 3, dest, 0},
        {"count wraps", 1, 1, 0xFFFFFFFFu, dest, 0},
        {"flags 2", 0, 0, 1, dest, 2},
    };
    for (const Case& c : cases) {
        host::trace("dv").clear();
        w.clear();
        w.processVertices(c.sourceStart, c.destIndex, c.count, c.dest, c.flags);
        EXPECT_EQ(run(w), E_FAIL) << c.name;
        EXPECT_TRUE(host::trace("dv").lines().empty()) << c.name;
        EXPECT_TRUE(draws().empty()) << c.name;
    }
    // Without a bound source.
    w.clear();
    w.setStreamSource(0, 0);
    w.processVertices(0, 0, 1, dest, 0);
    EXPECT_EQ(run(w), E_FAIL);
    EXPECT_TRUE(draws().empty());
    EXPECT_EQ(destroyResource(dest), HR_OK);
    EXPECT_EQ(destroyResource(untransformed), HR_OK);
    EXPECT_EQ(destroyResource(ib), HR_OK);
}

// A world that differs from the one the products were computed from only in
// its last row (an object moved, not turned) brings them up to date by their
// last rows; anything else computes them whole: a turn, the same words in
// the other value format, a view or projection written since, and a move
// written after a turn before the same draw.
TEST_F(DriverDraws, WorldMovesBringTheProductsUpToDate) {
    beginScene();
    const float view[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1};
    const float projection[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 100.0f / 99, 1, 0, 0, -100.0f / 99,
                                  0};
    const auto world = [](float turn, float x, float y) {
        const float c = 1.0f - turn * turn / 2, s = turn;
        return std::vector<float>{c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, x, y, 2, 1};
    };
    const auto asWords = [](const std::vector<float>& m, bool fixed) {
        std::vector<Word> words(16);
        for (int i = 0; i < 16; ++i)
            words[i] = fixed ? static_cast<Word>(static_cast<std::int32_t>(m[i] * 65536.0f))
                             : std::bit_cast<Word>(m[i]);
        return words;
    };
    struct Step {
        const char* name;
        std::vector<std::vector<Word>> worlds;  // written in turn before the draw
        bool fixed;
        bool newView;
    };
    const std::vector<Word> fixedTurn = asWords(world(0.25f, 0.5f, 0.25f), true);
    // Float words that are the fixed turn's words, so that only the format
    // tells them apart.
    std::vector<Word> sameWordsAsFloat = fixedTurn;
    sameWordsAsFloat[12] = std::bit_cast<Word>(3.0f);
    const Step steps[] = {
        {"first world", {asWords(world(0.5f, 0, 0), false)}, false, false},
        {"moved", {asWords(world(0.5f, 1.5f, -0.5f), false)}, false, false},
        {"moved again", {asWords(world(0.5f, 1.75f, -0.5f), false)}, false, false},
        {"turned", {asWords(world(0.25f, 1.75f, -0.5f), false)}, false, false},
        {"fixed point", {fixedTurn}, true, false},
        {"moved in fixed point", {asWords(world(0.25f, 2.5f, 0.25f), true)}, true, false},
        {"the same words as floats", {sameWordsAsFloat}, false, false},
        {"moved after a new view", {asWords(world(0.5f, 1.0f, 1.0f), false)}, false, true},
        {"turned, then moved",
         {asWords(world(0.125f, 1.0f, 1.0f), false), asWords(world(0.125f, 0.0f, 1.0f), false)},
         false,
         false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        CommandBufferWriter w;
        if (&step == &steps[0] || step.newView) {
            std::vector<float> v(view, view + 16);
            if (step.newView) v[13] = 0.5f;
            w.setTransformFloat(1, v.data());
            w.setTransformFloat(2, projection);
        }
        for (const std::vector<Word>& m : step.worlds)
            w.setTransform(0, m.data(),
                           step.fixed ? d3dm_runtime::VALUE_FIXED : d3dm_runtime::VALUE_FLOAT);
        ASSERT_EQ(run(w), HR_OK);
        ASSERT_EQ(draw(4, 0, 1), HR_OK);
        expectFreshProducts(*context);
    }
}

// Keys and constants follow the state through the PendingChange bits: after
// every draw of a long random sequence of state commands (process-vertices
// records among them), the keys equal a full rebuild of the keys the
// managers held before it, every stage part derived ahead of the builds
// equals a fresh derivation, the bound programs' constants equal a full
// computation from the whole state, and the linker data and attribute map
// handed to the backend equal a fresh build from the bound programs.
TEST_F(DriverDraws, IncrementalKeysAndConstantsEqualAFullRebuild) {
    const Word vbLit = createVertexBuffer(0x148, 36 * 8);  // normal, diffuse, one set
    ASSERT_NE(vbLit, 0u);
    const Word vbTransformed = createVertexBuffer(FVF_XYZRHW_DIFFUSE, 20 * 8);
    ASSERT_NE(vbTransformed, 0u);
    // Process-vertices records write here.
    const Word destination = createVertexBuffer(FVF_XYZRHW_DIFFUSE | 0x80, 24 * 4);
    ASSERT_NE(destination, 0u);
    const std::vector<Word> texture = createTexture(8, 8, 2, 1);
    ASSERT_FALSE(texture.empty());
    beginScene();
    FixedFunctionPipeline& pipeline = *context->pipeline();
    auto f = [](float v) { return std::bit_cast<Word>(v); };
    struct Rng {
        std::uint32_t state;
        std::uint32_t next() {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            return state;
        }
        std::uint32_t below(std::uint32_t n) { return next() % n; }
        float unit() { return float(below(2001)) / 1000.0f - 1.0f; }
    };
    // One random state command.
    const auto command = [&](Rng& r, CommandBufferWriter& w) {
        switch (r.below(22)) {
            case 0: w.setRenderState(RS_FOG_ENABLE, r.below(2)); break;
            case 1:
                w.setRenderState(RS_FOG_VERTEX_MODE, r.below(4));
                w.setRenderState(RS_FOG_TABLE_MODE, r.below(4));
                break;
            case 2:
                w.setRenderState(RS_FOG_START, f(r.unit()));
                w.setRenderState(RS_FOG_END, f(r.unit() + 2.0f));
                w.setRenderState(RS_FOG_DENSITY, f(r.unit()));
                break;
            case 3: w.setRenderState(RS_SPECULAR_ENABLE, r.below(2)); break;
            case 4: w.setRenderState(RS_LIGHTING, r.below(2)); break;
            case 5: {
                Word light[LIGHT_DATA_WORDS] = {};
                light[0] = 1 + r.below(3);
                for (int i = 1; i < int(LIGHT_DATA_WORDS); ++i) light[i] = f(r.unit());
                const Word index = r.below(3);
                w.lightSet(index, light, VALUE_FORMAT_FLOAT);
                w.lightEnable(index, r.below(3) != 0);
                break;
            }
            case 6: {
                Word material[13];
                for (Word& m : material) m = f(r.unit());
                w.setMaterial(material, VALUE_FORMAT_FLOAT);
                break;
            }
            case 7: w.setRenderState(RS_AMBIENT, r.next()); break;
            case 8: w.setRenderState(RS_TEXTURE_FACTOR, r.next()); break;
            case 9: w.setRenderState(RS_FOG_COLOR, r.next()); break;
            case 10: {
                float m[16];
                for (int i = 0; i < 16; ++i) m[i] = i % 5 == 0 ? 1.0f : 0.0f;
                if (r.below(3) != 0)
                    for (float& v : m) v += r.unit() * 0.5f;
                w.setTransformFloat(r.below(3), m);
                break;
            }
            case 11:
                w.setViewport(r.below(8), r.below(8), 16 + r.below(64), 16 + r.below(64), 0.0f,
                              1.0f);
                break;
            case 12: {
                const std::uint16_t stage = std::uint16_t(r.below(2));
                static constexpr Word OPS[] = {1, 2, 3, 4, 5, 7, 11, 13, 15, 24, 25};
                w.setTextureStageState(stage, TSS_COLOR_OP, OPS[r.below(11)]);
                w.setTextureStageState(stage, TSS_ALPHA_OP, OPS[r.below(11)]);
                w.setTextureStageState(stage, TSS_COLOR_ARG1, r.below(5) | (r.below(4) << 4));
                w.setTextureStageState(stage, TSS_ALPHA_ARG1, r.below(5) | (r.below(2) << 4));
                break;
            }
            case 13: {
                // Any generation mode, 0x40000 among them (none).
                const std::uint16_t stage = std::uint16_t(r.below(2));
                w.setTextureStageState(stage, TSS_TEXTURE, r.below(2) ? texture[0] : 0);
                w.setTextureStageState(stage, TSS_TEXCOORD_INDEX, r.below(5) << 16 | r.below(2));
                break;
            }
            case 14:
                if (r.below(2)) {
                    const Word streams[] = {vb, vbLit, vbTransformed};
                    w.setStreamSource(0, streams[r.below(3)]);
                } else {
                    w.setRenderState(RS_SHADE_MODE, 1 + r.below(2));  // flat or smooth
                    w.setRenderState(RS_WRAP0 + r.below(2), r.below(4));
                }
                break;
            case 16: {
                // One operation or argument alone: the stage's facts may or
                // may not change with it.
                static constexpr Word TYPES[] = {TSS_COLOR_OP,   TSS_COLOR_ARG1, TSS_COLOR_ARG2,
                                                 TSS_ALPHA_OP,   TSS_ALPHA_ARG1, TSS_ALPHA_ARG2,
                                                 TSS_COLOR_ARG0, TSS_ALPHA_ARG0};
                static constexpr Word OPS[] = {1, 2, 3, 4, 5, 7, 11, 13, 15, 24, 25};
                const std::uint16_t stage = std::uint16_t(r.below(2));
                const auto type = static_cast<std::uint16_t>(TYPES[r.below(8)]);
                const bool operation = type == TSS_COLOR_OP || type == TSS_ALPHA_OP;
                w.setTextureStageState(stage, type,
                                       operation ? OPS[r.below(11)] : r.below(5) | r.below(4) << 4);
                break;
            }
            case 17: {
                // The world matrix alone, the identity or a move: with the
                // view and projection at the identity, the combined matrix
                // turns into the identity or out of it with no other change.
                // Or a fixed turn with a move, now and then in fixed point:
                // a world that differs from the last only in its move
                // brings the products up to date by their last rows.
                float m[16];
                for (int i = 0; i < 16; ++i) m[i] = i % 5 == 0 ? 1.0f : 0.0f;
                if (r.below(2)) m[12] = r.unit();
                if (r.below(3) == 0) {
                    m[0] = m[10] = 0.8f, m[2] = -0.6f, m[8] = 0.6f;
                    m[13] = r.unit() * 4.0f;
                }
                if (r.below(4) == 0) {
                    Word fixed[16];
                    for (int i = 0; i < 16; ++i)
                        fixed[i] = static_cast<Word>(static_cast<std::int32_t>(m[i] * 65536.0f));
                    w.setTransform(0, fixed, d3dm_runtime::VALUE_FIXED);
                } else {
                    w.setTransformFloat(0, m);
                }
                break;
            }
            case 18: {
                // The view and projection at the identity, or a view that
                // turns and moves: the world's moves then move products
                // that are not the world itself.
                float m[16];
                for (int i = 0; i < 16; ++i) m[i] = i % 5 == 0 ? 1.0f : 0.0f;
                w.setTransformFloat(2, m);
                if (r.below(2)) {
                    m[0] = m[10] = 0.6f, m[2] = 0.8f, m[8] = -0.8f;
                    m[12] = r.unit(), m[14] = 2.0f;
                }
                w.setTransformFloat(1, m);
                break;
            }
            case 19: {
                // A texture-transform count, projected or not (a projected
                // count of 0 is refused).
                const std::uint16_t stage = std::uint16_t(r.below(2));
                w.setTextureStageState(stage, TSS_TEXTURE_TRANSFORM_FLAGS,
                                       r.below(4) | r.below(2) << 8);
                break;
            }
            case 20:
                // Process-vertices mode for one record: its keys are built
                // with the stages' facts and fields of that mode.
                w.processVertices(0, 0, 1 + r.below(2), destination, r.below(2));
                break;
            default: {
                // A texture matrix: the identity, or another one (-0.0
                // off the diagonal is not the identity).
                float m[16];
                const std::uint32_t kind = r.below(3);
                for (int i = 0; i < 16; ++i)
                    m[i] = i % 5 == 0 ? 1.0f : kind == 0 ? r.unit() : kind == 1 ? 0.0f : -0.0f;
                w.setTransformFloat(3 + r.below(2), m);
                break;
            }
        }
    };
    // The keys the managers hold equal a full rebuild, from the whole state
    // in the mode the last pre-draw step ran in, of the keys they held
    // before it. The positional-light bits kept with the light records, and
    // the combined matrix's and every texture matrix's identity flags kept
    // with the matrices, equal the tests of the records and matrices as
    // they are now; and after a
    // pre-draw step each running stage's read facts and pixel- and
    // vertex-key parts, derived when its block, facts or the mode last
    // changed, equal a fresh derivation from the block as it is now.
    struct Held {
        fft::VertexFftKey vertex;
        fft::PixelFftKey pixel;
        fft::VertexFogParams vertexFog;
        fft::PixelFogParams pixelFog;
    };
    const auto held = [&] {
        return Held{pipeline.vertex().key(), pipeline.pixel().key(), pipeline.vertex().fogParams(),
                    pipeline.pixel().fogParams()};
    };
    const auto expectFullRebuild = [&](const Held& before, bool prepared, bool processVertices,
                                       Word flags, const VertexBuffer* written,
                                       std::uint32_t* renderStates, fft::FixedFunctionState& view) {
        for (std::uint32_t id = 0; id < RENDER_STATE_COUNT; ++id)
            renderStates[id] = context->renderState(id);
        fillFixedFunctionState(*context, renderStates, processVertices ? 1 : 0, flags, written,
                               view);
        Held full = before;
        fft::buildVertexKey(view, full.vertex, full.vertexFog);
        fft::buildPixelKey(view, full.pixel, full.pixelFog);
        // The positional-light bits kept with the light records.
        std::uint32_t positional = 0;
        for (std::uint32_t i = 0; i < fft::FFT_LIGHT_COUNT; ++i)
            if (context->light(i).data[fft::LIGHT_TYPE] == 1) positional |= 1u << i;
        ASSERT_EQ(*context->lightPositionalBits(), positional);
        // The combined matrix's identity flag, kept with the matrix, and the
        // position variant it gives: transformed positions 2, else 1 for the
        // identity word for word and 0 for any other matrix.
        if (prepared) {
            bool identity = true;
            for (int i = 0; i < 16; ++i)
                identity &= std::bit_cast<std::uint32_t>(context->combinedMatrix()[i]) ==
                            (i % 5 == 0 ? 0x3F800000u : 0u);
            ASSERT_EQ(*context->combinedIdentity(), identity);
            const std::uint32_t variant = context->vertexBuffer()->presence() & ELEMENT_TRANSFORMED
                                              ? 2
                                          : identity ? 1
                                                     : 0;
            ASSERT_EQ(held().vertex.positionVariant(), variant);
        }
        const Held now = held();
        ASSERT_EQ(now.vertex, full.vertex);
        ASSERT_EQ(now.pixel, full.pixel);
        ASSERT_EQ(std::memcmp(&now.vertexFog, &full.vertexFog, sizeof full.vertexFog), 0);
        ASSERT_EQ(std::memcmp(&now.pixelFog, &full.pixelFog, sizeof full.pixelFog), 0);
        for (std::uint32_t st = 0; st < fft::FFT_STAGE_COUNT; ++st) {
            const TextureStageBlock& kept = context->stage(st);
            ASSERT_EQ(kept.textureMatrixIdentity,
                      fft::isIdentityMatrix(kept.textureMatrix.values) ? 1u : 0u)
                << "stage " << st;
            if (!prepared || !kept.enabled) continue;
            TextureStageBlock fresh = kept;
            fft::derivePixelStage(fresh, st);
            fft::deriveVertexStage(fresh, processVertices);
            const std::uint32_t derived[] = {
                fresh.readsTexture,   fresh.readsDiffuse,    fresh.readsSpecular,
                fresh.pixelColorWord, fresh.pixelAlphaWord,  fresh.pixelColorKept,
                fresh.vertexField,    fresh.vertexFieldKept, fresh.vertexUsage};
            const std::uint32_t stored[] = {
                kept.readsTexture,   kept.readsDiffuse,    kept.readsSpecular,
                kept.pixelColorWord, kept.pixelAlphaWord,  kept.pixelColorKept,
                kept.vertexField,    kept.vertexFieldKept, kept.vertexUsage};
            ASSERT_TRUE(std::equal(derived, derived + std::size(derived), stored))
                << "stage " << st;
        }
    };
    const VertexBuffer* destinationBuffer =
        static_cast<const VertexBuffer*>(D3dmDriver::findResource(destination));
    ASSERT_NE(destinationBuffer, nullptr);
    int constantsOnlySteps = 0;
    for (std::uint32_t seed : {1u, 7u, 42u, 1234u, 99991u, 314159u}) {
        SCOPED_TRACE(seed);
        Rng r{seed};
        for (int step = 0; step < 150; ++step) {
            SCOPED_TRACE(step);
            std::uint32_t renderStates[RENDER_STATE_COUNT];
            fft::FixedFunctionState view;
            CommandBufferWriter w;
            for (std::uint32_t n = 1 + r.below(3); n; --n) command(r, w);
            run(w);  // a refused command is part of the sequence
            // Now and then a process-vertices record alone: its pre-draw
            // step builds the keys of that mode.
            if (r.below(6) == 0) {
                const Held before = held();
                const Word flags = r.below(2);
                CommandBufferWriter p;
                p.processVertices(0, 0, 1 + r.below(2), destination, flags);
                if (run(p) == HR_OK) {
                    SCOPED_TRACE("process vertices");
                    expectFullRebuild(before, true, true, flags, destinationBuffer, renderStates,
                                      view);
                    if (HasFatalFailure()) return;
                }
            }
            // Every fourth step draws twice, the second time with nothing
            // changed since the first: a step that hands over nothing new
            // follows one that may have handed over the vertex constants
            // alone.
            for (int pass = 0; pass < (step % 4 == 3 ? 2 : 1); ++pass) {
                SCOPED_TRACE(pass);
                const Held before = held();
                CommandBufferWriter d;
                d.drawPrimitive(4, 0, 1);
                host::trace("dv").clear();
                const bool drew = run(d) == HR_OK;
                // A step that handed the backend the vertex constants alone.
                const std::vector<std::string> calls = callNames();
                if (drew && std::find(calls.begin(), calls.end(),
                                      "dv_gpuprogram_setshaderbinary") == calls.end()) {
                    ASSERT_EQ(calls, (std::vector<std::string>{"dv_gpuprogram_loadconstants",
                                                               "dv_primitive_drawarrays"}))
                        << "step " << step;
                    ++constantsOnlySteps;
                }
                expectFullRebuild(before, drew, false, 0, nullptr, renderStates, view);
                if (HasFatalFailure()) return;

                // The products the draw brought up to date (some by their last
                // rows alone) equal a fresh computation.
                if (drew) {
                    SCOPED_TRACE(step);
                    expectFreshProducts(*context);
                }

                // The linker data and the attribute map the backend was handed,
                // kept with the vertex program, equal a fresh build from the
                // bound programs.
                if (drew) {
                    const fft::VertexFftProgram* vertex = pipeline.vertex().current();
                    LinkerData full;
                    fillLinkerData(full, vertex, pipeline.vertex().selectVariant(vertex),
                                   pipeline.pixel().current());
                    const std::vector<BYTE> handed =
                        host::dvProgramInfo(context->gpuProgram()).linkerData;
                    ASSERT_EQ(handed.size(), sizeof full);
                    ASSERT_EQ(std::memcmp(handed.data(), &full, sizeof full), 0)
                        << "linker data, step " << step;
                    std::int32_t map[16];
                    buildAttributeMap(context->vertexBuffer()->presence(), vertex, map);
                    const host::DvContextInfo info = host::dvContextInfo(context->backendContext());
                    const std::vector<int>& attached = info.attributeMap;
                    ASSERT_GE(attached.size(), 16u);
                    ASSERT_TRUE(std::equal(map, map + 16, attached.begin()))
                        << "attribute map, step " << step;
                    // The masks: the pixel program's shade mask under flat
                    // shading, and each enabled stage's wrap state at four times
                    // its interpolator slot.
                    const fft::PixelFftProgram* pixel = pipeline.pixel().current();
                    const DWORD shade =
                        renderStates[RS_SHADE_MODE] == 1 && pixel ? pixel->shadeMask : 0xFFFFFFFFu;
                    DWORD wrap = 0;
                    for (std::uint32_t st = 0; pixel && st < 4; ++st) {
                        const std::int32_t slot = pixel->interpolatorSlots[st];
                        if (context->stages()[st].enabled && slot >= 0 && slot < 8)
                            wrap |= renderStates[RS_WRAP0 + st] << (4 * slot);
                    }
                    ASSERT_EQ(info.shadeModeMask, shade) << "shade mask, step " << step;
                    ASSERT_EQ(info.wrapModeMask[0], wrap) << "wrap mask, step " << step;
                    ASSERT_FALSE(info.draws.empty());
                    ASSERT_EQ(info.draws.back().vertexBuffer,
                              context->vertexBuffer()->backendBuffer())
                        << "vertex buffer, step " << step;
                    expectBackendHoldsTheBoundPrograms(*context, pipeline);
                    if (HasFailure()) return;
                }

                if (fft::VertexFftProgram* p = pipeline.vertex().current();
                    p && p->constantData && p->constantCount) {
                    const std::vector<float> drawn(p->constantData,
                                                   p->constantData + 4 * p->constantCount);
                    // Computed without the cache's kept matrices, so that a kept
                    // inverse is checked against a fresh one.
                    fft::VertexFftCache* cache = p->cache;
                    p->cache = nullptr;
                    fft::computeVertexConstants(view, pipeline.vertex().fogParams(), *p);
                    p->cache = cache;
                    ASSERT_EQ(std::memcmp(drawn.data(), p->constantData, drawn.size() * 4), 0)
                        << "vertex constants, step " << step;
                }
                if (fft::PixelFftProgram* p = pipeline.pixel().current(); p && p->constantCount) {
                    std::vector<float> drawn(p->fogColorValue, p->fogColorValue + 4);
                    drawn.insert(drawn.end(), p->fogValue, p->fogValue + 4);
                    const std::size_t factors =
                        p->texFactorData ? 4 * fft::PixelFftCache::TEXTURE_FACTOR_SLOTS : 0;
                    if (factors)
                        drawn.insert(drawn.end(), p->texFactorData, p->texFactorData + factors);
                    fft::computePixelConstants(view, pipeline.pixel().fogParams(), *p);
                    std::vector<float> full(p->fogColorValue, p->fogColorValue + 4);
                    full.insert(full.end(), p->fogValue, p->fogValue + 4);
                    if (factors)
                        full.insert(full.end(), p->texFactorData, p->texFactorData + factors);
                    ASSERT_EQ(std::memcmp(drawn.data(), full.data(), drawn.size() * 4), 0)
                        << "pixel constants, step " << step;
                }
            }
        }
    }
    // The sequences change only what the vertex constants read often enough
    // that such steps are checked many times.
    EXPECT_GE(constantsOnlySteps, 50);
    EXPECT_EQ(destroyResource(vbLit), HR_OK);
    EXPECT_EQ(destroyResource(vbTransformed), HR_OK);
    EXPECT_EQ(destroyResource(destination), HR_OK);
}

}  // namespace
