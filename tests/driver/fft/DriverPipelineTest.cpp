// The fixed-function pipeline on a context made through the driver's entry
// points, as the context's draw command runs it: the record check, the
// program steps of the pre-draw step, then the backend draw. The state
// comes from command buffers the runtime fixture writes.
#include <gtest/gtest.h>

#include "DriverFixture.h"
#include "compiler_stub.h"
#include "driver/D3dmDriver.h"
#include "driver/RenderContext.h"
#include "driver/programs/FixedFunctionPipeline.h"
#include "platform/dodadozivod.h"
#include "platform/trace.h"

namespace {

using namespace d3dm;
using driver_test::CommandBufferWriter;
using driver_test::HR_OK;
using driver_test::Word;

class DriverPipeline : public driver_test::DriverTest {
protected:
    // One draw as RenderContext::drawPrimitive runs it.
    bool draw(RenderContext& context, FixedFunctionPipeline& pipeline, DrawPrimitiveRecord record) {
        PrimitiveDraw d;
        if (!checkDrawPrimitive(record, context.inScene(), context.vertexBuffer(), d))
            return false;
        std::uint32_t states[RENDER_STATE_COUNT];
        for (std::uint32_t id = 0; id < RENDER_STATE_COUNT; ++id)
            states[id] = context.renderState(id);
        pipeline.prepareDraw(context, states, 0, 0, nullptr);
        dv_primitive_drawarrays(context.backendContext(), d.mode, static_cast<int>(record.startVertex),
                                static_cast<int>(d.count));
        return true;
    }
    std::vector<std::string> callNames() const {
        std::vector<std::string> names;
        for (const std::string& line : host::trace("dv").lines())
            names.push_back(line.substr(0, line.find(' ')));
        return names;
    }
};

TEST_F(DriverPipeline, TriangleThroughTheHostProgram) {
    RenderContext* context = RenderContext::findLive(context_);
    ASSERT_NE(context, nullptr);
    const Word vb = createVertexBuffer(0x40, 16 * 3);
    ASSERT_NE(vb, 0u);
    {
        FixedFunctionPipeline pipeline;
        compiler_stub::reset();
        ASSERT_EQ(pipeline.init(context->backendContext(), context->gpuProgram(),
                                currentDriver()->compilerHost().instance()),
                  S_OK);
        EXPECT_EQ(compiler_stub::compiles().size(), 7u); // 2 pixel, 2 vertex, 3 variants

        CommandBufferWriter w;
        w.beginScene();
        w.setStreamSource(0, vb);
        ASSERT_EQ(run(w), HR_OK);
        compiler_stub::reset();
        host::trace("dv").clear();

        ASSERT_TRUE(draw(*context, pipeline, {4, 0, 1}));
        EXPECT_EQ(compiler_stub::compiles().size(), 2u);
        const std::vector<std::string> expected = {
            "dv_gpuprogram_setshaderbinary", "dv_gpuprogram_loadconstants", "dv_gpuprogram_loadconstants",
            "dv_gpuprogram_loadconstants",   "dv_gpuprogram_setshaderbinary", "dv_gpuprogram_loadconstants",
            "dv_gpuprogram_setlinkerdata",   "dv_shade_mode_mask",           "dv_wrap_mode_mask",
            "dv_wrap_mode_mask",             "dv_primitive_attachvbos",      "dv_gpuprogram_loadexecutable",
            "dv_primitive_drawarrays"};
        EXPECT_EQ(callNames(), expected);
        const host::DvContextInfo info = host::dvContextInfo(context->backendContext());
        ASSERT_EQ(info.draws.size(), 1u);
        EXPECT_EQ(info.draws[0].count, 3);
        EXPECT_EQ(info.attributeMap[0], 0); // the position is the program's input 0

        // An identical second draw compiles nothing.
        ASSERT_TRUE(draw(*context, pipeline, {4, 0, 1}));
        EXPECT_EQ(compiler_stub::compiles().size(), 2u);

        // One changed state that only the vertex key holds: one compile.
        w.clear();
        w.setRenderState(RS_LOCAL_VIEWER, 0);
        ASSERT_EQ(run(w), HR_OK);
        ASSERT_TRUE(draw(*context, pipeline, {4, 0, 1}));
        EXPECT_EQ(compiler_stub::compiles().size(), 3u);

        // A texture bound to stage 0 reaches the backend's samplers last.
        const Word texture = createTexture(8, 8, 2, 1)[0];
        w.clear();
        w.setTextureStageState(0, 0, texture);
        ASSERT_EQ(run(w), HR_OK);
        host::trace("dv").clear();
        ASSERT_TRUE(draw(*context, pipeline, {4, 0, 1}));
        const std::vector<std::string> names = callNames();
        ASSERT_GE(names.size(), 2u);
        EXPECT_EQ(names[names.size() - 2], "dv_gpuprogram_loadsamplers");
        EXPECT_EQ(host::dvContextInfo(context->backendContext()).samplerStages, std::vector<int>{0});
        w.clear();
        w.setTextureStageState(0, 0, 0);
        ASSERT_EQ(run(w), HR_OK);
        EXPECT_EQ(destroyResource(texture), HR_OK);

        // A draw past the end of the buffer is refused before any call.
        host::trace("dv").clear();
        EXPECT_FALSE(draw(*context, pipeline, {4, 1, 1}));
        EXPECT_TRUE(host::trace("dv").lines().empty());

        w.clear();
        w.endScene();
        ASSERT_EQ(run(w), HR_OK);
        EXPECT_FALSE(draw(*context, pipeline, {4, 0, 1}));
    }
    EXPECT_EQ(destroyResource(vb), HR_OK);
}

} // namespace
