// State commands: render target, render states and their appliers,
// transforms, viewport, material and texture-stage state with the sampler
// states they send.
#include "DriverFixture.h"
#include "driver/D3dmDriver.h"
#include "driver/FixedMath.h"
#include "driver/RenderContext.h"
#include "driver/Resources.h"
#include "platform/dodadozivod.h"
#include "platform/trace.h"

namespace driver_test {
namespace {

using namespace d3dm_runtime;
using Strings = std::vector<std::string>;

class StateCommandTest : public DriverTest {
protected:
    d3dm::RenderContext* context() { return d3dm::RenderContext::findLive(context_); }
    HRESULT runFresh(CommandBufferWriter& writer)
    {
        host::clearTraces();
        return run(writer);
    }
};

TEST_F(StateCommandTest, RenderTargetIsRefusedInsideAScene)
{
    const Word target = createSurface(1, 16, 16, 2, 1);
    CommandBufferWriter writer;
    writer.beginScene();
    writer.setRenderTarget(target, 0);
    EXPECT_EQ(run(writer), E_FAIL);
    EXPECT_EQ(context()->renderTarget(), nullptr);

    writer.clear();
    writer.endScene();
    writer.setRenderTarget(target, 0);
    EXPECT_EQ(runFresh(writer), HR_OK);
    EXPECT_EQ(context()->renderTarget(), d3dm::D3dmDriver::findResource(target));
    EXPECT_EQ(dvCalls("dv_resolve"), Strings{"7"});
    EXPECT_EQ(dvLines("dv_context_setrendertargets").size(), 1u);
}

TEST_F(StateCommandTest, BadDepthHandleLeavesTheNewRenderTarget)
{
    const Word target = createSurface(1, 16, 16, 2, 1);
    const Word vb = createVertexBuffer(0x40, 48);
    CommandBufferWriter writer;
    writer.setRenderTarget(target, vb);
    EXPECT_EQ(run(writer), E_FAIL);
    EXPECT_EQ(context()->renderTarget(), d3dm::D3dmDriver::findResource(target));
    EXPECT_EQ(context()->depthStencil(), nullptr);
}

TEST_F(StateCommandTest, LightingFirstNonZeroValueIsStoredAsZero)
{
    CommandBufferWriter writer;
    writer.setRenderState(d3dm::RS_LIGHTING, 1);
    ASSERT_EQ(run(writer), HR_OK);
    EXPECT_EQ(context()->renderState(d3dm::RS_LIGHTING), 0u);
    EXPECT_TRUE(context()->lightingSeen());
    ASSERT_EQ(run(writer), HR_OK);
    EXPECT_EQ(context()->renderState(d3dm::RS_LIGHTING), 1u);
}

TEST_F(StateCommandTest, BlendStateMapsFactorsAndEquations)
{
    createSurface(5, 16, 16, 4, 1); // back buffer of format 4: no alpha channel
    CommandBufferWriter writer;
    writer.setRenderStates({{d3dm::RS_BLEND_OP, 1}, {d3dm::RS_DEST_BLEND, 3}, {d3dm::RS_SRC_BLEND, 7}});
    ASSERT_EQ(runFresh(writer), HR_OK);
    // Destination alpha (mapped 10) on a target without alpha is sent as 1.
    EXPECT_EQ(dvCalls("dv_blend_func").back(), "1 4 1 4");
    EXPECT_EQ(dvCalls("dv_blend_equation").back(), "0 0");

    writer.clear();
    writer.setRenderStates({{d3dm::RS_SRC_BLEND, 11}, {d3dm::RS_BLEND_OP, 4}});
    ASSERT_EQ(runFresh(writer), HR_OK);
    EXPECT_EQ(dvCalls("dv_blend_func").front(), "0 4 0 4") << "factor 16 becomes 0 without alpha";
    EXPECT_EQ(dvCalls("dv_blend_func").back(), "1 1 1 1") << "min and max ignore the factors";
    EXPECT_EQ(dvCalls("dv_blend_equation").back(), "2 2");

    writer.clear();
    writer.setRenderState(d3dm::RS_BLEND_OP, 6);
    EXPECT_EQ(runFresh(writer), E_FAIL);
    EXPECT_EQ(dvCalls("dv_blend_func").size(), 1u) << "factors go out before the equation fails";
    EXPECT_TRUE(dvCalls("dv_blend_equation").empty());
}

TEST_F(StateCommandTest, DepthBiasScalesByTheDepthFormat)
{
    CommandBufferWriter writer;
    writer.setRenderStates({{d3dm::RS_SLOPE_SCALE_DEPTH_BIAS, floatBits(0.5f)}, {d3dm::RS_DEPTH_BIAS, floatBits(1.0f)}});
    ASSERT_EQ(runFresh(writer), HR_OK);
    EXPECT_TRUE(dvCalls("dv_polygon_offset").empty()) << "no depth surface: nothing sent";

    const Word depth25 = createSurface(2, 8, 8, 25, 0);
    ASSERT_EQ(runFresh(writer), HR_OK);
    EXPECT_EQ(dvCalls("dv_polygon_offset").back(), "0.5 262144");
    EXPECT_EQ(dvCalls("dv_state_enables").front(), "0x4 1");
    EXPECT_EQ(dvCalls("dv_depth_func").back(), "0");
    destroyResource(depth25);

    createSurface(2, 8, 8, 24, 0);
    ASSERT_EQ(runFresh(writer), HR_OK);
    EXPECT_EQ(dvCalls("dv_polygon_offset").back(), "0.5 1024");
}

TEST_F(StateCommandTest, CullFillStencilAndColourMask)
{
    CommandBufferWriter writer;
    writer.setRenderStates({{d3dm::RS_CULL_MODE, 3}, {d3dm::RS_FILL_MODE, 3}});
    ASSERT_EQ(runFresh(writer), HR_OK);
    EXPECT_EQ(dvCalls("dv_front_face"), (Strings{"1", "1"}));
    EXPECT_EQ(dvCalls("dv_state_enables").back(), "0x200 0");

    writer.clear();
    writer.setRenderStates({{d3dm::RS_STENCIL_FUNC, 4}, {d3dm::RS_STENCIL_WRITE_MASK, 0xF0}});
    ASSERT_EQ(runFresh(writer), HR_OK);
    EXPECT_EQ(dvCalls("dv_stencil_mask").back(), "0 0xF0");
    EXPECT_EQ(dvCalls("dv_stencil_func").back(), "0 3 1 0x1");
    EXPECT_EQ(dvCalls("dv_stencil_op").back(), "0 0 0 0");

    writer.clear();
    writer.setRenderStates({{d3dm::RS_COLOR_WRITE_ENABLE, 0}, {d3dm::RS_COLOR_WRITE_ENABLE, 15},
                            {d3dm::RS_COLOR_WRITE_ENABLE, 5}});
    ASSERT_EQ(runFresh(writer), HR_OK);
    EXPECT_EQ(dvCalls("dv_color_mask"), (Strings{"0 0 0 0", "1 1 1 1", "1 0 1 0"}));
    writer.clear();
    writer.setRenderState(d3dm::RS_COLOR_WRITE_ENABLE, 16);
    EXPECT_EQ(runFresh(writer), E_FAIL);
    EXPECT_TRUE(dvCalls("dv_color_mask").empty());
}

TEST_F(StateCommandTest, FogColourAndAmbientKeepTheirBytes)
{
    CommandBufferWriter writer;
    writer.setRenderStates({{d3dm::RS_FOG_COLOR, 0x80102030}, {d3dm::RS_AMBIENT, 0x01020304}});
    ASSERT_EQ(runFresh(writer), HR_OK);
    EXPECT_EQ(dvCalls("dv_fog_color"), Strings{"16 32 48"});
    EXPECT_EQ(context()->fogColor()[3], 0x80u);
    EXPECT_EQ(context()->ambientColor()[0], 2u);
    EXPECT_EQ(context()->ambientColor()[3], 1u);
}

TEST_F(StateCommandTest, TransformsAndMaterialByValueFormat)
{
    Word fixedValues[16] = {};
    for (int i = 0; i < 16; ++i)
        fixedValues[i] = fixed(i * 0.5);
    CommandBufferWriter writer;
    writer.setTransform(1, fixedValues, VALUE_FIXED);
    writer.setTransform(4, fixedValues, VALUE_FIXED);
    Word material[13];
    for (int i = 0; i < 13; ++i)
        material[i] = fixed(0.25 * i);
    writer.setMaterial(material, VALUE_FIXED);
    ASSERT_EQ(run(writer), HR_OK);
    // View transforms stay in their format until the combined matrix is built.
    EXPECT_EQ(context()->transform(1).format, VALUE_FIXED);
    EXPECT_EQ(context()->transform(1).values[3], fixed(1.5));
    // Texture matrices are stored as floats.
    const d3dm::TransformRecord& texture = context()->stage(1).textureMatrix;
    EXPECT_EQ(texture.format, VALUE_FLOAT);
    EXPECT_EQ(d3dm::wordToFloat(texture.values[3]), 1.5f);
    EXPECT_EQ(d3dm::wordToFloat(context()->material().values[11]), 2.75f);
    EXPECT_EQ(context()->material().values[12], fixed(3.0)) << "the power is kept as sent";

    writer.clear();
    writer.setTransform(7, fixedValues, VALUE_FIXED);
    writer.setTransform(0, fixedValues, 29);
    writer.setMaterial(material, 2);
    EXPECT_EQ(run(writer), E_FAIL);
}

TEST_F(StateCommandTest, ViewportProgramsTheBackendForABackendTarget)
{
    CommandBufferWriter writer;
    writer.setViewport(1, 2, 30, 40, 0.25f, 0.75f);
    ASSERT_EQ(runFresh(writer), HR_OK);
    EXPECT_TRUE(dvCalls("dv_viewport").empty()) << "no render target";
    EXPECT_EQ(context()->viewport().height, 40u);

    createSurface(5, 64, 64, 2, 1);
    ASSERT_EQ(runFresh(writer), HR_OK);
    EXPECT_EQ(dvCalls("dv_viewport"), Strings{"0 1 2 30 40"});
    EXPECT_EQ(dvCalls("dv_depth_range_normalized"), Strings{"0.25 0.75"});
    EXPECT_EQ(dvCalls("dv_scissor"), Strings{"0 0 0 30 40"});
}

TEST_F(StateCommandTest, TextureStageStateValidationAndStorage)
{
    struct Case {
        std::uint16_t stage, type;
        Word value;
        HRESULT expected;
    };
    const Case cases[] = {
        {4, 1, 2, E_FAIL},
        {0, 22, 0, E_FAIL},
        {0, 17, 0x100, E_FAIL},
        {0, 17, 4, E_FAIL},
        {0, 17, 0x102, HR_OK},
        {1, 14, floatBits(0.5f), HR_OK},
        {2, 14, floatBits(-1.0f), HR_OK},
        {3, 14, 0x7FC00000, HR_OK}, // NaN bias: defined result 0
        {1, 8, 3, HR_OK},
        {1, 9, 2, HR_OK},
        {1, 18, 7, HR_OK},
        {2, 10, 9, HR_OK},
    };
    for (const Case& c : cases) {
        CommandBufferWriter writer;
        writer.setTextureStageState(c.stage, c.type, c.value);
        EXPECT_EQ(run(writer), c.expected) << "stage " << c.stage << " type " << c.type;
    }
    EXPECT_EQ(context()->stage(0).transformCount, 2u);
    EXPECT_EQ(context()->stage(0).projected, 1u);
    EXPECT_EQ(context()->stage(1).lodBias, 16u);
    EXPECT_EQ(context()->stage(2).lodBias, static_cast<Word>(-32) & 0x3FF);
    EXPECT_EQ(context()->stage(3).lodBias, 0u);
    EXPECT_EQ(context()->stage(1).addressU, 2u);
    EXPECT_EQ(context()->stage(1).addressV, 1u);
    EXPECT_EQ(context()->stage(1).addressW, 0u);
}

TEST_F(StateCommandTest, CoordinateIndicesAndGenerationMode)
{
    CommandBufferWriter writer;
    writer.setTextureStageState(2, 7, 3);
    ASSERT_EQ(run(writer), HR_OK);
    EXPECT_EQ(context()->stage(2).coordIndices, 3u << 16 | 2u);

    float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    writer.clear();
    writer.setTransformFloat(3 + 2, identity);
    writer.setTextureStageState(2, 7, 0x20001);
    ASSERT_EQ(run(writer), HR_OK);
    EXPECT_EQ(context()->stage(2).genMode, 0x20000u);
    EXPECT_EQ(context()->stage(2).genMode2Flag, 1u);
    EXPECT_EQ(context()->stage(2).coordIndices, 3u << 16 | 1u);

    // Toggling generation mode 2 re-applies the stage's matrix, which is
    // refused while no texture matrix was ever set for the stage.
    writer.clear();
    writer.setTextureStageState(1, 7, 0x20000);
    EXPECT_EQ(run(writer), E_FAIL);
    EXPECT_EQ(context()->stage(1).genMode2Flag, 1u);
}

TEST_F(StateCommandTest, SamplerStatesGoToTheBoundTexture)
{
    const auto texture = createTexture(8, 8, 2, 1);
    CommandBufferWriter writer;
    writer.setTextureStageState(0, 11, 3);  // magnification linear-ish
    writer.setTextureStageState(0, 12, 2);
    writer.setTextureStageState(0, 13, 1);
    writer.setTextureStageState(0, 16, 6);
    writer.setTextureStageState(0, 8, 3);
    writer.setTextureStageState(0, 0, texture[0]);
    ASSERT_EQ(runFresh(writer), HR_OK);
    const auto* level = dynamic_cast<d3dm::Texture*>(d3dm::D3dmDriver::findResource(texture[0]));
    DvTexture* backend = level->container()->backendTexture;
    EXPECT_EQ(host::dvTextureState(backend, 7), 4);
    EXPECT_EQ(host::dvTextureState(backend, 2), 0);
    EXPECT_EQ(host::dvTextureState(backend, 1), 1);
    EXPECT_EQ(host::dvTextureState(backend, 9), 0);
    EXPECT_EQ(host::dvTextureState(backend, 0), 1);
    EXPECT_EQ(host::dvTextureState(backend, 8), 1);
    EXPECT_EQ(host::dvTextureState(backend, 3), 2);
    // The order of one sampler update.
    Strings states;
    for (const std::string& call : dvCalls("dv_texture_setstate"))
        states.push_back(call.substr(0, call.find(' ')));
    ASSERT_GE(states.size(), 10u);
    EXPECT_EQ(Strings(states.end() - 10, states.end()),
              (Strings{"7", "2", "1", "9", "0", "8", "6", "3", "4", "5"}));

    // Binding a vertex buffer as a texture is refused; the stage keeps its texture.
    const Word vb = createVertexBuffer(0x40, 48);
    writer.clear();
    writer.setTextureStageState(0, 0, vb);
    EXPECT_EQ(run(writer), E_FAIL);
    EXPECT_EQ(context()->stage(0).boundTexture, level);
    EXPECT_EQ(context()->stage(0).enabled, 1u);
    writer.clear();
    writer.setTextureStageState(0, 1, 1);
    writer.setTextureStageState(0, 4, 1);
    ASSERT_EQ(run(writer), HR_OK);
    EXPECT_EQ(context()->stage(0).enabled, 0u);
}

TEST_F(StateCommandTest, StreamSourceAndIndices)
{
    const Word transformed = createVertexBuffer(0x42, 64); // position form 2
    const Word ib = createIndexBuffer(27, 12);
    CommandBufferWriter writer;
    writer.setStreamSource(0, transformed);
    writer.setIndices(ib);
    ASSERT_EQ(runFresh(writer), HR_OK);
    EXPECT_EQ(dvCalls("dv_state_enables"), (Strings{"0x1000 0", "0x2000 0"}));
    writer.clear();
    writer.setStreamSource(1, transformed);
    writer.setIndices(transformed);
    EXPECT_EQ(run(writer), E_FAIL);
    EXPECT_NE(context()->indexBuffer(), nullptr) << "a refused index buffer leaves the binding";
    writer.clear();
    writer.setStreamSource(0, ib);
    EXPECT_EQ(run(writer), E_FAIL);
    EXPECT_EQ(context()->vertexBuffer(), nullptr) << "a refused vertex buffer unbinds";
    writer.clear();
    writer.setIndices(0);
    ASSERT_EQ(run(writer), HR_OK);
    EXPECT_EQ(context()->indexBuffer(), nullptr);
}

} // namespace
} // namespace driver_test
