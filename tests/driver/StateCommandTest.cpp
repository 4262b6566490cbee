// State commands: render target, render states and their appliers,
// transforms, viewport, material and texture-stage state with the sampler
// states they send.
#include "DriverFixture.h"
#include "driver/D3dmDriver.h"
#include "driver/FixedMath.h"
#include "driver/RenderContext.h"
#include "driver/Resources.h"
#include "contracts/platform/dodadozivod.h"
#include "contracts/platform/trace.h"

namespace driver_test {
namespace {

using namespace d3dm_runtime;
using Strings = std::vector<std::string>;

// The tests share one pattern: fill a CommandBufferWriter, run it on the fixture's context, then
// check both the state the context stored and the calls the backend traced. State persists from
// one command buffer to the next within a test, so the order of the runs matters and several
// expectations below depend on values left by an earlier buffer.
class StateCommandTest : public DriverTest {
protected:
    // Looks the context up by its handle on each call, so a test keeps no context pointer of its
    // own between command buffers.
    d3dm::RenderContext* context() { return d3dm::RenderContext::findLive(context_); }
    // Empties the traces before the run, so counts and front() or back() on the traced calls refer
    // to this buffer alone. Without it, calls made while creating surfaces or by earlier buffers
    // would be counted too. Tests that check stored state alone can use run().
    HRESULT runFresh(CommandBufferWriter& writer) {
        host::clearTraces();
        return run(writer);
    }
};

// Every backend call since the last clear of the traces, without the
// context handle: "dv_alpha_func #1 4" gives "dv_alpha_func 4".
Strings dvCallsWithoutHandles() {
    // Splits each line at its first two spaces: the first ends the call's name, the second ends
    // the handle. The arguments are kept with their leading space, so name and arguments join
    // without adding one.
    Strings calls;
    for (const std::string& line : host::trace("dv").lines()) {
        const std::size_t name = line.find(' ');
        // With no first space, npos is passed on as it is, because npos + 1 would wrap to 0 and
        // restart the search at the beginning.
        const std::size_t handle = name == std::string::npos ? name : line.find(' ', name + 1);
        // No second space means the call has no arguments after the handle, and the name alone
        // remains. If there was no space at all, substr(0, npos) gives the whole line.
        calls.push_back(handle == std::string::npos ? line.substr(0, name)
                                                    : line.substr(0, name) + line.substr(handle));
    }
    return calls;
}

// The action of every one of the 50 render states, each sent alone to a new
// context that has a back buffer of format 2 and a depth surface of format 24
// and whose depth-bias states were set to 0.0: the backend calls it makes
// (every other state still holds its initial 1) and the state-change bits it
// adds. Covers the value-1 offsets, the mappings and the dirty bits.
TEST_F(StateCommandTest, EveryRenderStateRunsItsAction) {
    // What the cull and fill group sends while both states hold 1: culling off, then polygon mode
    // 0 for both faces. Shade mode and specular enable send this same group, so their cases reuse
    // the list.
    const Strings cullNoneFillPoint = {"dv_state_enables 0x2 0", "dv_state_enables 0x200 1",
                                       "dv_polygon_mode 0 0", "dv_polygon_mode 1 0"};
    // A depth state resends this whole group in this order, whichever member changed. `bias` is
    // the on/off flag for the offset and `offset` holds the slope and bias pair: a slope of 2.0
    // with no bias gives "1" and "2 0".
    auto depth = [](const char* enable, const char* func, const char* mask, const char* bias,
                    const char* offset) {
        return Strings{std::string("dv_state_enables 0x4 ") + enable,
                       std::string("dv_depth_func ") + func, std::string("dv_depth_mask ") + mask,
                       std::string("dv_state_enables 0x10 ") + bias,
                       std::string("dv_polygon_offset ") + offset};
    };
    // The blend group ends by sending the alpha test switch 0x4000 again, which is 1 here because
    // that state still holds its initial value. `enable` defaults to 1 for the same reason; the
    // alpha blend case alone passes "0".
    auto blend = [](const char* func, const char* equation, const char* enable = "1") {
        return Strings{std::string("dv_state_enables 0x1 ") + enable,
                       std::string("dv_blend_func ") + func,
                       std::string("dv_blend_equation ") + equation, "dv_state_enables 0x4000 1"};
    };
    // Mask, function and operation each go out for face 1 and then face 0. The operation string is
    // ordered fail, depth fail, pass, so a depth fail value of 4 appears as "0 3 0".
    auto stencil = [](const char* enable, const char* mask, const char* func, const char* op) {
        return Strings{std::string("dv_state_enables 0x100 ") + enable,
                       std::string("dv_stencil_mask 1 ") + mask,
                       std::string("dv_stencil_mask 0 ") + mask,
                       std::string("dv_stencil_func 1 ") + func,
                       std::string("dv_stencil_func 0 ") + func,
                       std::string("dv_stencil_op 1 ") + op,
                       std::string("dv_stencil_op 0 ") + op};
    };
    // `calls` is compared as a complete ordered list, so an empty one demands that the state sends
    // nothing to the backend. `bits` is likewise the exact set of change bits, not a minimum.
    struct Case {
        Word id;
        Word value;
        Strings calls;
        Word bits;
    };
    // No case uses the word 1, the initial value, so each one is a real change. Enumerated values
    // mostly go out one lower (depth function 4 as 3, alpha function 5 as 4), while source blend 5
    // goes out as 6. Lighting is tested with 0 because a context stores its first non-zero
    // lighting value as 0, which would break the stored-value check in the loop.
    const Case cases[] = {
        {d3dm::RS_FILL_MODE,
         2,
         {"dv_state_enables 0x2 0", "dv_state_enables 0x200 1", "dv_polygon_mode 0 1",
          "dv_polygon_mode 1 1"},
         0},
        {d3dm::RS_SHADE_MODE, 2, cullNoneFillPoint, 0},
        {d3dm::RS_ZWRITE_ENABLE, 0, depth("1", "0", "0", "0", "0 0"), 0},
        {d3dm::RS_ALPHATEST_ENABLE, 0, {"dv_state_enables 0x4000 0"}, 0},
        {d3dm::RS_LAST_PIXEL, 7, {}, 0},
        {d3dm::RS_SRC_BLEND, 5, blend("6 0 6 0", "0 0"), 0},
        {d3dm::RS_DEST_BLEND, 9, blend("0 8 0 8", "0 0"), 0},
        {d3dm::RS_CULL_MODE,
         2,
         {"dv_state_enables 0x2 1", "dv_cull_face 1", "dv_front_face 0", "dv_state_enables 0x200 1",
          "dv_polygon_mode 0 0", "dv_polygon_mode 1 0"},
         0},
        {d3dm::RS_ZFUNC, 4, depth("1", "3", "1", "0", "0 0"), 0},
        {d3dm::RS_ALPHA_REF, 0x80, {"dv_alpha_ref 128"}, 0},
        {d3dm::RS_ALPHA_FUNC, 5, {"dv_alpha_func 4"}, 0},
        {d3dm::RS_STATE_11, 0, {"dv_state_enables 0x8 0"}, 0},
        {d3dm::RS_ALPHABLEND_ENABLE, 0, blend("0 0 0 0", "0 0", "0"), 0},
        {d3dm::RS_FOG_ENABLE, 0, {}, 0x202},
        {d3dm::RS_SPECULAR_ENABLE, 0, cullNoneFillPoint, 0x1008},
        {d3dm::RS_FOG_COLOR, 0x80402010, {"dv_fog_color 64 32 16"}, 0x2},
        {d3dm::RS_FOG_TABLE_MODE, 3, {}, 0x202},
        {d3dm::RS_FOG_START, floatBits(0.5f), {}, 0x202},
        {d3dm::RS_FOG_END, floatBits(8.0f), {}, 0x202},
        {d3dm::RS_FOG_DENSITY, floatBits(0.25f), {}, 0x202},
        {d3dm::RS_DEPTH_BIAS, floatBits(1.0f), depth("1", "0", "1", "1", "0 1024"), 0},
        {d3dm::RS_RANGE_FOG_ENABLE, 0, {}, 0x200},
        {d3dm::RS_STENCIL_ENABLE, 0, stencil("0", "0x1", "0 1 0x1", "0 0 0"), 0},
        {d3dm::RS_STENCIL_FAIL, 3, stencil("1", "0x1", "0 1 0x1", "2 0 0"), 0},
        {d3dm::RS_STENCIL_ZFAIL, 4, stencil("1", "0x1", "0 1 0x1", "0 3 0"), 0},
        {d3dm::RS_STENCIL_PASS, 5, stencil("1", "0x1", "0 1 0x1", "0 0 4"), 0},
        {d3dm::RS_STENCIL_FUNC, 8, stencil("1", "0x1", "7 1 0x1", "0 0 0"), 0},
        {d3dm::RS_STENCIL_REF, 9, stencil("1", "0x1", "0 9 0x1", "0 0 0"), 0},
        {d3dm::RS_STENCIL_MASK, 0xFF, stencil("1", "0x1", "0 1 0xFF", "0 0 0"), 0},
        {d3dm::RS_STENCIL_WRITE_MASK, 0xF, stencil("1", "0xF", "0 1 0x1", "0 0 0"), 0},
        {d3dm::RS_TEXTURE_FACTOR, 0xFF00FF00, {}, 0x4},
        {d3dm::RS_STATE_31, 5, {}, 0},
        {d3dm::RS_WRAP0, 3, {}, 0},
        {d3dm::RS_WRAP1, 3, {}, 0},
        {d3dm::RS_WRAP2, 3, {}, 0},
        {d3dm::RS_WRAP3, 3, {}, 0},
        {d3dm::RS_STATE_36, 0, {}, 0x100},
        {d3dm::RS_LIGHTING, 0, {}, 0x400},
        {d3dm::RS_AMBIENT, 0x11223344, {}, 0x400},
        {d3dm::RS_FOG_VERTEX_MODE, 3, {}, 0x200},
        {d3dm::RS_COLOR_VERTEX, 0, {}, 0x800},
        {d3dm::RS_LOCAL_VIEWER, 0, {}, 0x400},
        {d3dm::RS_NORMALIZE_NORMALS, 0, {}, 0x400},
        {d3dm::RS_DIFFUSE_MATERIAL_SOURCE, 2, {}, 0x800},
        {d3dm::RS_SPECULAR_MATERIAL_SOURCE, 2, {}, 0x800},
        {d3dm::RS_AMBIENT_MATERIAL_SOURCE, 2, {}, 0x800},
        {d3dm::RS_COLOR_WRITE_ENABLE, 0xA, {"dv_color_mask 0 1 0 1"}, 0},
        {d3dm::RS_BLEND_OP, 3, blend("0 0 0 0", "4 4"), 0},
        {d3dm::RS_ZENABLE, 0, depth("0", "0", "1", "0", "0 0"), 0},
        {d3dm::RS_SLOPE_SCALE_DEPTH_BIAS, floatBits(2.0f), depth("1", "0", "1", "1", "2 0"), 0},
    };
    // A render state added without a case here stops the build, and the loop below can index the
    // table up to the state count.
    static_assert(std::size(cases) == d3dm::RENDER_STATE_COUNT);
    for (Word i = 0; i < d3dm::RENDER_STATE_COUNT; ++i) {
        const Case& c = cases[i];
        // The table index doubles as the state id. A misplaced case stops the test here, before
        // its expectations are blamed on the wrong state.
        ASSERT_EQ(c.id, i) << "cases are in id order";
        // Each case gets its own context, since a state set by an earlier case would otherwise
        // show up in the grouped calls of later ones.
        Word fresh = 0;
        ASSERT_EQ(createContext(fresh), HR_OK);
        // The depth surface must exist before the run, because the polygon offset is not sent
        // without one. Its format also fixes the expected scale: with format 24 a bias of 1.0 is
        // sent as 1024.
        CreateResourceArgs back, depthSurface;
        back.type = 5;
        back.format = 2;
        back.usage = 1;
        depthSurface.type = 2;
        depthSurface.format = 24;
        back.width = back.height = depthSurface.width = depthSurface.height = 8;
        back.context = depthSurface.context = fresh;
        ASSERT_EQ(createResource(back), HR_OK);
        ASSERT_EQ(createResource(depthSurface), HR_OK);
        CommandBufferWriter writer;
        // The initial word 1, read as float bits, is a tiny non-zero number and not 0.0. Zeroing
        // both bias states gives the depth cases their baseline of bias off and offset "0 0".
        writer.setRenderStates(
            {{d3dm::RS_DEPTH_BIAS, floatBits(0.0f)}, {d3dm::RS_SLOPE_SCALE_DEPTH_BIAS, 0}});
        ASSERT_EQ(run(fresh, writer.data(), 0, writer.size()), HR_OK);
        d3dm::RenderContext* ctx = d3dm::RenderContext::findLive(fresh);
        // Drops the change bits gathered during setup, so the comparison below sees those added by
        // the tested state alone. The traces are cleared next for the same reason.
        d3dm::RenderContextTestAccess::clearStateChanges(*ctx);
        host::clearTraces();

        // Removes the two bias commands from the writer; they would otherwise run again and add
        // their depth calls to the case.
        writer.clear();
        writer.setRenderState(c.id, c.value);
        EXPECT_EQ(run(fresh, writer.data(), 0, writer.size()), HR_OK) << "state " << c.id;
        EXPECT_EQ(dvCallsWithoutHandles(), c.calls) << "state " << c.id;
        EXPECT_EQ(ctx->stateChanges(), c.bits) << "state " << c.id;
        // The context keeps the value as the runtime sent it; the mapping applies to what goes to
        // the backend.
        EXPECT_EQ(ctx->renderState(c.id), c.value) << "state " << c.id;

        // The surfaces go while their context is still live, and the context last, so nothing is
        // carried into the next case.
        destroyResource(back.handle);
        destroyResource(depthSurface.handle);
        destroyContext(fresh);
    }
}

// Blend factors of states 5 and 6 on a target with alpha (format 2) and
// without (format 4), and the equations of state 47.
TEST_F(StateCommandTest, BlendFactorAndEquationMaps) {
    //                          value: 0  1  2  3  4  5  6  7   8   9  10  11  12
    const int withAlpha[13] = {1, 0, 1, 4, 5, 6, 7, 10, 11, 8, 9, 16, 1};
    // Differs from the table above in three places, the factors that depend on destination alpha:
    // value 7 becomes 1 instead of 10, value 8 becomes 0 instead of 11, and value 11 becomes 0
    // instead of 16. The out-of-range values 0 and 12 map to 1 in both tables.
    const int withoutAlpha[13] = {1, 0, 1, 4, 5, 6, 7, 1, 0, 8, 9, 0, 1};
    for (Word format : {2u, 4u}) {
        Word fresh = 0;
        ASSERT_EQ(createContext(fresh), HR_OK);
        CreateResourceArgs back;
        back.type = 5;
        back.format = format;
        back.usage = 1;
        back.width = back.height = 8;
        back.context = fresh;
        ASSERT_EQ(createResource(back), HR_OK);
        const int* expected = format == 2 ? withAlpha : withoutAlpha;
        for (Word value = 0; value <= 12; ++value) {
            for (Word id : {Word(d3dm::RS_SRC_BLEND), Word(d3dm::RS_DEST_BLEND)}) {
                CommandBufferWriter writer;
                // Both factors are first set to 1, which maps to 0, so the factor not under test
                // is a known "0". The third entry then overrides one of them. Each entry sends the
                // factors again, which is why the check reads the last call.
                writer.setRenderStates(
                    {{d3dm::RS_SRC_BLEND, 1}, {d3dm::RS_DEST_BLEND, 1}, {id, value}});
                host::clearTraces();
                ASSERT_EQ(run(fresh, writer.data(), 0, writer.size()), HR_OK);
                const int factor = expected[value];
                // Factor 16 is replaced by 1 in the alpha half. Source blend 11 on format 2 is
                // therefore expected as "16 0 1 0", and destination blend 11 as "0 16 0 1".
                const int alphaFactor = factor == 16 ? 1 : factor;
                const std::string want =
                    id == d3dm::RS_SRC_BLEND
                        ? std::to_string(factor) + " 0 " + std::to_string(alphaFactor) + " 0"
                        : "0 " + std::to_string(factor) + " 0 " + std::to_string(alphaFactor);
                EXPECT_EQ(dvCalls("dv_blend_func").back(), want)
                    << "format " << format << " state " << id << " value " << value;
            }
        }
        destroyResource(back.handle);
        destroyContext(fresh);
    }

    struct Equation {
        Word op;
        const char* equation;  // null: refused
    };
    const Equation equations[] = {{0, nullptr}, {1, "0 0"}, {2, "1 1"},  {3, "4 4"},
                                  {4, "2 2"},   {5, "3 3"}, {6, nullptr}};
    for (const Equation& e : equations) {
        CommandBufferWriter writer;
        // Two states mean two blend updates, hence two equations for an accepted operation. A
        // refused operation does not stop the buffer: the source blend after it still runs and
        // sends its factors, but its equation is refused as well, because the bad operation is
        // still stored.
        writer.setRenderStates({{d3dm::RS_BLEND_OP, e.op}, {d3dm::RS_SRC_BLEND, 5}});
        host::clearTraces();
        EXPECT_EQ(run(writer), e.equation ? HR_OK : E_FAIL) << "op " << e.op;
        const Strings sent = dvCalls("dv_blend_equation");
        const Strings expected = e.equation ? Strings{e.equation, e.equation} : Strings{};
        EXPECT_EQ(sent, expected) << "op " << e.op;
        EXPECT_EQ(dvCalls("dv_blend_func").size(), 2u)
            << "factors go out before the equation is refused";
        // Min and max (4, 5) send both factors as 1.
        EXPECT_EQ(dvCalls("dv_blend_func").back(), e.op == 4 || e.op == 5 ? "1 1 1 1" : "6 0 6 0")
            << "op " << e.op;
    }
}

// The refusal must also leave the binding as it was, so the target is still null after the failed
// buffer.
TEST_F(StateCommandTest, RenderTargetIsRefusedInsideAScene) {
    const Word target = createSurface(1, 16, 16, 2, 1);
    CommandBufferWriter writer;
    writer.beginScene();
    writer.setRenderTarget(target, 0);
    EXPECT_EQ(run(writer), E_FAIL);
    EXPECT_EQ(context()->renderTarget(), nullptr);

    // The scene begun by the failed buffer is still open, as the later failure does not undo it.
    // This buffer has to end it before the target can be set.
    writer.clear();
    writer.endScene();
    writer.setRenderTarget(target, 0);
    EXPECT_EQ(runFresh(writer), HR_OK);
    EXPECT_EQ(context()->renderTarget(), d3dm::D3dmDriver::findResource(target));
    EXPECT_EQ(dvCalls("dv_resolve"), Strings{"7"});
    EXPECT_EQ(dvLines("dv_context_setrendertargets").size(), 1u);
}

// The render target is bound before the depth handle is checked, and a bad depth handle does not
// roll it back. A vertex buffer serves as a handle that exists but is not a surface. Callers that
// get E_FAIL here must not assume the old target is still bound.
TEST_F(StateCommandTest, BadDepthHandleLeavesTheNewRenderTarget) {
    const Word target = createSurface(1, 16, 16, 2, 1);
    const Word vb = createVertexBuffer(0x40, 48);
    CommandBufferWriter writer;
    writer.setRenderTarget(target, vb);
    EXPECT_EQ(run(writer), E_FAIL);
    EXPECT_EQ(context()->renderTarget(), d3dm::D3dmDriver::findResource(target));
    EXPECT_EQ(context()->depthStencil(), nullptr);
}

// The first non-zero value sets the lightingSeen flag and is stored as 0; the same buffer run
// again stores 1. A test that needs lighting on therefore has to send the state twice.
TEST_F(StateCommandTest, LightingFirstNonZeroValueIsStoredAsZero) {
    CommandBufferWriter writer;
    writer.setRenderState(d3dm::RS_LIGHTING, 1);
    ASSERT_EQ(run(writer), HR_OK);
    EXPECT_EQ(context()->renderState(d3dm::RS_LIGHTING), 0u);
    EXPECT_TRUE(context()->lightingSeen());
    ASSERT_EQ(run(writer), HR_OK);
    EXPECT_EQ(context()->renderState(d3dm::RS_LIGHTING), 1u);
}

TEST_F(StateCommandTest, BlendStateMapsFactorsAndEquations) {
    createSurface(5, 16, 16, 4, 1);  // back buffer of format 4: no alpha channel
    CommandBufferWriter writer;
    // Each of the three states sends the blend group, with the source factor arriving last. The
    // final call combines source 7 and destination 3, which maps to 4.
    writer.setRenderStates(
        {{d3dm::RS_BLEND_OP, 1}, {d3dm::RS_DEST_BLEND, 3}, {d3dm::RS_SRC_BLEND, 7}});
    ASSERT_EQ(runFresh(writer), HR_OK);
    // Destination alpha (mapped 10) on a target without alpha is sent as 1.
    EXPECT_EQ(dvCalls("dv_blend_func").back(), "1 4 1 4");
    EXPECT_EQ(dvCalls("dv_blend_equation").back(), "0 0");

    writer.clear();
    // The first update still uses operation 1 and shows the mapped factors; the second switches to
    // operation 4, whose equation replaces them with 1.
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

// The same two states run three times with a different depth surface each time. Without one the
// run succeeds and sends no offset. With format 25 a bias of 1.0 becomes 262144 and with format 24
// it becomes 1024, while the slope of 0.5 passes through unscaled.
TEST_F(StateCommandTest, DepthBiasScalesByTheDepthFormat) {
    CommandBufferWriter writer;
    writer.setRenderStates({{d3dm::RS_SLOPE_SCALE_DEPTH_BIAS, floatBits(0.5f)},
                            {d3dm::RS_DEPTH_BIAS, floatBits(1.0f)}});
    ASSERT_EQ(runFresh(writer), HR_OK);
    EXPECT_TRUE(dvCalls("dv_polygon_offset").empty()) << "no depth surface: nothing sent";

    const Word depth25 = createSurface(2, 8, 8, 25, 0);
    ASSERT_EQ(runFresh(writer), HR_OK);
    EXPECT_EQ(dvCalls("dv_polygon_offset").back(), "0.5 262144");
    EXPECT_EQ(dvCalls("dv_state_enables").front(), "0x4 1");
    EXPECT_EQ(dvCalls("dv_depth_func").back(), "0");
    // Destroying the surface also unbinds it, so the format 24 surface created next is the
    // context's depth surface for the last run.
    destroyResource(depth25);

    createSurface(2, 8, 8, 24, 0);
    ASSERT_EQ(runFresh(writer), HR_OK);
    EXPECT_EQ(dvCalls("dv_polygon_offset").back(), "0.5 1024");
}

TEST_F(StateCommandTest, CullFillStencilAndColourMask) {
    CommandBufferWriter writer;
    // Both states send the cull and fill group, so the front face appears twice. Cull mode 3
    // selects front face 1, where mode 2 gives 0. The switch 0x200 is on after the first state, as
    // fill mode is still 1, and goes off with fill mode 3.
    writer.setRenderStates({{d3dm::RS_CULL_MODE, 3}, {d3dm::RS_FILL_MODE, 3}});
    ASSERT_EQ(runFresh(writer), HR_OK);
    EXPECT_EQ(dvCalls("dv_front_face"), (Strings{"1", "1"}));
    EXPECT_EQ(dvCalls("dv_state_enables").back(), "0x200 0");

    writer.clear();
    // Face 0 is sent after face 1, so the last call of each kind begins with "0". Function 4 goes
    // out as 3, followed by the reference and mask, which still hold their initial 1.
    writer.setRenderStates({{d3dm::RS_STENCIL_FUNC, 4}, {d3dm::RS_STENCIL_WRITE_MASK, 0xF0}});
    ASSERT_EQ(runFresh(writer), HR_OK);
    EXPECT_EQ(dvCalls("dv_stencil_mask").back(), "0 0xF0");
    EXPECT_EQ(dvCalls("dv_stencil_func").back(), "0 3 1 0x1");
    EXPECT_EQ(dvCalls("dv_stencil_op").back(), "0 0 0 0");

    writer.clear();
    // Bit 0 of the mask is the first channel sent: 5 is binary 0101 and gives "1 0 1 0". Each
    // write sends its own mask, even when the same state is set repeatedly in one command.
    writer.setRenderStates({{d3dm::RS_COLOR_WRITE_ENABLE, 0},
                            {d3dm::RS_COLOR_WRITE_ENABLE, 15},
                            {d3dm::RS_COLOR_WRITE_ENABLE, 5}});
    ASSERT_EQ(runFresh(writer), HR_OK);
    EXPECT_EQ(dvCalls("dv_color_mask"), (Strings{"0 0 0 0", "1 1 1 1", "1 0 1 0"}));
    writer.clear();
    // 16 is the first value beyond the four channel bits. It is refused before the backend is
    // called, so the mask 5 sent earlier stays in force there.
    writer.setRenderState(d3dm::RS_COLOR_WRITE_ENABLE, 16);
    EXPECT_EQ(runFresh(writer), E_FAIL);
    EXPECT_TRUE(dvCalls("dv_color_mask").empty());
}

// The colour word is split with bits 16 to 23 at index 0 and the top byte at index 3. For
// 0x80102030 the backend gets 16, 32 and 48; the top byte 0x80 is kept in the context but not
// sent.
TEST_F(StateCommandTest, FogColourAndAmbientKeepTheirBytes) {
    CommandBufferWriter writer;
    writer.setRenderStates({{d3dm::RS_FOG_COLOR, 0x80102030}, {d3dm::RS_AMBIENT, 0x01020304}});
    ASSERT_EQ(runFresh(writer), HR_OK);
    EXPECT_EQ(dvCalls("dv_fog_color"), Strings{"16 32 48"});
    EXPECT_EQ(context()->fogColor()[3], 0x80u);
    EXPECT_EQ(context()->ambientColor()[0], 2u);
    EXPECT_EQ(context()->ambientColor()[3], 1u);
}

TEST_F(StateCommandTest, TransformsAndMaterialByValueFormat) {
    Word fixedValues[16] = {};
    // Each element has its own value, so a misplaced or transposed one shows: element 3 must read
    // back as 1.5.
    for (int i = 0; i < 16; ++i) fixedValues[i] = fixed(i * 0.5);
    CommandBufferWriter writer;
    writer.setTransform(1, fixedValues, VALUE_FIXED);
    // Transform 3 + n is the texture matrix of stage n, so index 4 belongs to stage 1.
    writer.setTransform(4, fixedValues, VALUE_FIXED);
    Word material[13];
    // Thirteen words, of which the last is the power. Word 11 is 0.25 * 11 = 2.75 and is converted
    // to float on storage, while word 12 keeps its fixed-point form. Code that reads the power
    // must therefore take the sent format into account.
    for (int i = 0; i < 13; ++i) material[i] = fixed(0.25 * i);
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
    // Index 7 lies just past the last texture matrix, 3 + 3 for stage 3. The two commands after it
    // use a valid index or material with a value format other than fixed or float.
    writer.setTransform(7, fixedValues, VALUE_FIXED);
    writer.setTransform(0, fixedValues, 29);
    writer.setMaterial(material, 2);
    EXPECT_EQ(run(writer), E_FAIL);
}

// A viewport set without a render target succeeds and is stored, but nothing goes to the backend.
// Running the same buffer again once a back buffer is bound sends it.
TEST_F(StateCommandTest, ViewportProgramsTheBackendForABackendTarget) {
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

TEST_F(StateCommandTest, TextureStageStateValidationAndStorage) {
    struct Case {
        std::uint16_t stage, type;
        Word value;
        HRESULT expected;
    };
    // For type 17 the low byte is a component count and 0x100 marks projection: 0x102 stores count
    // 2 and projected 1, while 0x100 has no count and 4 is refused. Stage 4 is one past the last
    // stage. Type 18 with value 7 is accepted although it has no mapping, and is stored as address
    // 0.
    const Case cases[] = {
        {4, 1, 2, E_FAIL},
        {0, 22, 0, E_FAIL},
        {0, 17, 0x100, E_FAIL},
        {0, 17, 4, E_FAIL},
        {0, 17, 0x102, HR_OK},
        {1, 14, floatBits(0.5f), HR_OK},
        {2, 14, floatBits(-1.0f), HR_OK},
        {3, 14, 0x7FC00000, HR_OK},  // NaN bias: defined result 0
        {1, 8, 3, HR_OK},
        {1, 9, 2, HR_OK},
        {1, 18, 7, HR_OK},
        {2, 10, 9, HR_OK},
    };
    for (const Case& c : cases) {
        // One buffer per case, so each result belongs to a single command.
        CommandBufferWriter writer;
        writer.setTextureStageState(c.stage, c.type, c.value);
        EXPECT_EQ(run(writer), c.expected) << "stage " << c.stage << " type " << c.type;
    }
    EXPECT_EQ(context()->stage(0).transformCount, 2u);
    EXPECT_EQ(context()->stage(0).projected, 1u);
    // The bias is kept in steps of 1/32: 0.5 * 32 = 16.
    EXPECT_EQ(context()->stage(1).lodBias, 16u);
    // Negative biases are stored as ten-bit two's complement: -1.0 * 32 = -32, which masked with
    // 0x3FF is 992.
    EXPECT_EQ(context()->stage(2).lodBias, static_cast<Word>(-32) & 0x3FF);
    EXPECT_EQ(context()->stage(3).lodBias, 0u);
    EXPECT_EQ(context()->stage(1).addressU, 2u);
    EXPECT_EQ(context()->stage(1).addressV, 1u);
    EXPECT_EQ(context()->stage(1).addressW, 0u);
}

// coordIndices packs two indices. A plain value goes into the high half, so 3 on stage 2 puts 3
// there. With generation mode 0x20000 the index goes into the low half instead: 0x20001 makes the
// low half 1 and leaves the 3 in the high half.
TEST_F(StateCommandTest, CoordinateIndicesAndGenerationMode) {
    CommandBufferWriter writer;
    writer.setTextureStageState(2, 7, 3);
    ASSERT_EQ(run(writer), HR_OK);
    EXPECT_EQ(context()->stage(2).coordIndices, 3u << 16 | 2u);

    float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    writer.clear();
    // Stage 2's texture matrix must be set first, because switching on generation mode 2 applies
    // it again and fails if there is none.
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
    // The flag is set before the matrix is applied and stays set after the failure.
    EXPECT_EQ(context()->stage(1).genMode2Flag, 1u);
}

// Filters, anisotropy and addressing are set while no texture is bound and the texture comes last,
// so the values checked on it show that binding sends the states stored on the stage.
TEST_F(StateCommandTest, SamplerStatesGoToTheBoundTexture) {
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
    // Stops the test before end() - 10 could reach in front of the first element. The last ten
    // entries form the final update, in which all ten states are sent.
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
    // Types 1 and 4 set to 1 switch the stage off although its texture was not unbound, so a bound
    // texture does not by itself mean an enabled stage.
    writer.setTextureStageState(0, 1, 1);
    writer.setTextureStageState(0, 4, 1);
    ASSERT_EQ(run(writer), HR_OK);
    EXPECT_EQ(context()->stage(0).enabled, 0u);
}

// The sampler-state mappings, one stage state at a time on a stage with a
// bound texture: each update sends every state in its fixed order, a value
// with no mapping leaves its backend state out.
TEST_F(StateCommandTest, SamplerStateMappings) {
    const auto texture = createTexture(8, 8, 2, 1);
    CommandBufferWriter bind;
    bind.setTextureStageState(0, d3dm::TSS_TEXTURE, texture[0]);
    ASSERT_EQ(run(bind), HR_OK);
    // The states an update sends, as "state value" pairs.
    auto update = [&](std::uint16_t type, Word value) {
        CommandBufferWriter writer;
        writer.setTextureStageState(0, type, value);
        host::clearTraces();
        EXPECT_EQ(run(writer), HR_OK) << "type " << type << " value " << value;
        Strings sent;
        for (const std::string& call : dvCalls("dv_texture_setstate")) sent.push_back(call);
        return sent;
    };
    // The space in the prefix makes the whole state number match. "none" stands for a state the
    // update left out, which the tables below use for values without a mapping.
    auto stateValue = [](const Strings& sent, int state) -> std::string {
        for (const std::string& pair : sent)
            if (pair.rfind(std::to_string(state) + " ", 0) == 0)
                return pair.substr(pair.find(' ') + 1);
        return "none";
    };

    // The level grows with each doubling and stops at 5: 3 and 4 give 3, 5 to 8 give 4, and 9 or
    // more give 5. Even 17 is clamped, not refused.
    const char* anisotropy[18] = {"0", "1", "2", "3", "3", "4", "4", "4", "4",
                                  "5", "5", "5", "5", "5", "5", "5", "5", "5"};
    for (Word value = 0; value < 18; ++value)
        EXPECT_EQ(stateValue(update(d3dm::TSS_MAX_ANISOTROPY, value), 7), anisotropy[value])
            << value;

    const char* mip[4] = {"2", "0", "1", "none"};
    for (Word value = 0; value < 4; ++value)
        EXPECT_EQ(stateValue(update(d3dm::TSS_MIP_FILTER, value), 2), mip[value]) << value;

    // One filter value drives two backend states: minification sets 1 and 9, magnification 0 and
    // 8. Value 3 differs from 2 in the second of the pair alone. Values 0 and 4 leave both states
    // out, yet the command still succeeds.
    const char* filterFirst[5] = {"none", "0", "1", "1", "none"};
    const char* filterSecond[5] = {"none", "0", "0", "1", "none"};
    for (Word value = 0; value < 5; ++value) {
        const Strings min = update(d3dm::TSS_MIN_FILTER, value);
        EXPECT_EQ(stateValue(min, 1), filterFirst[value]) << "min " << value;
        EXPECT_EQ(stateValue(min, 9), filterSecond[value]) << "min " << value;
        const Strings mag = update(d3dm::TSS_MAG_FILTER, value);
        EXPECT_EQ(stateValue(mag, 0), filterFirst[value]) << "mag " << value;
        EXPECT_EQ(stateValue(mag, 8), filterSecond[value]) << "mag " << value;
    }

    // Unlike the filters, an address value without a mapping, such as 0 or 4, is sent as 0 and not
    // left out.
    const char* address[5] = {"0", "0", "1", "2", "0"};
    for (Word value = 0; value < 5; ++value) {
        EXPECT_EQ(stateValue(update(d3dm::TSS_ADDRESS_U, value), 3), address[value]) << value;
        EXPECT_EQ(stateValue(update(d3dm::TSS_ADDRESS_V, value), 4), address[value]) << value;
        EXPECT_EQ(stateValue(update(d3dm::TSS_ADDRESS_W, value), 5), address[value]) << value;
    }
    // -0.5 * 32 = -16, which in ten bits is 1008.
    EXPECT_EQ(stateValue(update(d3dm::TSS_LOD_BIAS, floatBits(-0.5f)), 6),
              std::to_string(-16 & 0x3FF));

    // With every filter mapped, one update sends all ten states in order.
    update(d3dm::TSS_MIN_FILTER, 2);
    // The loops above ended on filter values with no mapping (4, 4 and 3), which would leave
    // states out of the full list. The other values are deliberate leftovers: anisotropy 17 gives
    // "7 5" and the bias gives "6 1008".
    update(d3dm::TSS_MAG_FILTER, 3);
    update(d3dm::TSS_MIP_FILTER, 1);
    // The colour operation is not a sampler state itself, yet setting it on a stage with a bound
    // texture sends the complete sampler update.
    const Strings all = update(d3dm::TSS_COLOR_OP, 4);
    EXPECT_EQ(all,
              (Strings{"7 5", "2 0", "1 1", "9 0", "0 1", "8 1", "6 1008", "3 0", "4 0", "5 0"}));
}

// The two bindings fail differently. A refused index buffer leaves the old one bound, while a
// refused vertex buffer on stream 0 leaves none, so a draw after such a failure cannot count on
// the earlier stream.
TEST_F(StateCommandTest, StreamSourceAndIndices) {
    const Word transformed = createVertexBuffer(0x42, 64);  // position form 2
    const Word ib = createIndexBuffer(27, 12);
    CommandBufferWriter writer;
    writer.setStreamSource(0, transformed);
    writer.setIndices(ib);
    ASSERT_EQ(runFresh(writer), HR_OK);
    EXPECT_EQ(dvCalls("dv_state_enables"), (Strings{"0x1000 0", "0x2000 0"}));
    writer.clear();
    // Covers two refusals in one buffer: a stream other than 0, and a vertex buffer used as index
    // buffer.
    writer.setStreamSource(1, transformed);
    writer.setIndices(transformed);
    EXPECT_EQ(run(writer), E_FAIL);
    EXPECT_NE(context()->indexBuffer(), nullptr) << "a refused index buffer leaves the binding";
    writer.clear();
    writer.setStreamSource(0, ib);
    EXPECT_EQ(run(writer), E_FAIL);
    EXPECT_EQ(context()->vertexBuffer(), nullptr) << "a refused vertex buffer unbinds";
    writer.clear();
    // Handle 0 is a valid request to unbind, and it succeeds.
    writer.setIndices(0);
    ASSERT_EQ(run(writer), HR_OK);
    EXPECT_EQ(context()->indexBuffer(), nullptr);
}

}  // namespace
}  // namespace driver_test
