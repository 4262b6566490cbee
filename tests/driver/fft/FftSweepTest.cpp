// Every program the translators write for a wide sweep of fixed-function
// states decodes cleanly with the IL listing, ends at its end token, and
// names no register that was never numbered (a -1 written as 65535).
#include <gtest/gtest.h>

#include "tools/fftprograms/FftTestPrograms.h"
#include "tools/fftprograms/FftTestState.h"

namespace d3dm::fft::testing {
namespace {

// Translates a pixel and a vertex program for each of 1080 state combinations and passes both
// token streams through checkStream. That asks for a decode without error, a token count fully
// consumed, and no -1 in the text, either as 65535 from 16 bits or as 4294967295 from 32. Its
// ASSERT macros return only from checkStream, so the sweep goes on after a bad stream, whereas a
// failed generateProgram ends the test. The two caches live through the whole sweep, and each
// program is deleted before the next of its kind is created.
void checkStream(const IlTokenStream& tokens, const std::string& what) {
    std::string out;
    const il::IlListingResult r = il::listIlProgram({tokens.items, tokens.count}, out);
    ASSERT_EQ(r.error, il::IlDecodeError::NONE) << what << "\n" << out;
    ASSERT_EQ(r.tokensRead, tokens.count) << what;
    ASSERT_EQ(out.find("65535"), std::string::npos) << what << "\n" << out;
    ASSERT_EQ(out.find("4294967295"), std::string::npos) << what << "\n" << out;
}

TEST(TranslatorSweep, EveryStreamDecodes) {
    PixelCacheFixture pf;
    VertexCacheFixture vf;
    uint32_t programs = 0;
    for (uint32_t fog = 0; fog < 9; ++fog) {  // off, vertex 0-3, table 1-3, both
        for (uint32_t light = 0; light < 5;
             ++light) {  // off, none, directional, point, eight mixed
            for (uint32_t stage = 0; stage < 6; ++stage) {
                for (uint32_t extra = 0; extra < 4; ++extra) {
                    TestState t;
                    if (fog >= 1) {
                        t.renderStates[RS_FOG_ENABLE] = 1;
                        // Maps fog 1 to 4 onto vertex modes 0 to 3; 5 to 7 get 0 and 8 gets 1.
                        t.renderStates[RS_FOG_VERTEX_MODE] = fog <= 4 ? fog - 1 : fog == 8 ? 1 : 0;
                        t.renderStates[RS_FOG_TABLE_MODE] = fog >= 5 ? fog - 4 : 0;
                        t.renderStates[RS_RANGE_FOG_ENABLE] = extra & 1;
                    }
                    if (light >= 1) {
                        // 0x40 lacks the normal bit 0x10, so extra 0 and 1 also light vertices
                        // that carry no normal.
                        t.state.vertexFvf = (extra & 2) ? 0xD0 : 0x40;
                        t.renderStates[RS_LIGHTING] = 1;
                        t.renderStates[RS_SPECULAR_ENABLE] = extra & 1;
                        t.renderStates[RS_LOCAL_VIEWER] = (extra >> 1) & 1;
                        t.renderStates[RS_NORMALIZE_NORMALS] = extra & 1;
                        t.renderStates[RS_COLOR_VERTEX] = (extra >> 1) & 1;
                        // Both sources stay within 0 to 2, since 3 makes the vertex translator
                        // fail: extra 0 to 3 give 0, 1, 2, 0 here and 1, 2, 0, 1 for specular.
                        t.renderStates[RS_DIFFUSE_MATERIAL_SOURCE] = extra % 3;
                        t.renderStates[RS_SPECULAR_MATERIAL_SOURCE] = (extra + 1) % 3;
                        // Types are set for all eight lights, but lightEnableBits below decides
                        // which count. For light 4 the odd lights get type 1 and the even ones
                        // type 3.
                        for (uint32_t i = 0; i < FFT_LIGHT_COUNT; ++i)
                            t.lights[i * LIGHT_WORDS + LIGHT_TYPE] =
                                light == 3 || (light == 4 && (i & 1)) ? 1 : 3;
                        t.state.lightEnableBits = light == 1 ? 0 : light == 4 ? 0xFF : 1;
                    }
                    if (stage >= 1) {
                        t.textureStage(0, 4, extra % 5);
                        t.stages[0].genMode = stage == 2   ? 0x10000
                                              : stage == 3 ? 0x20000
                                              : stage == 4 ? 0x30000
                                                           : 0;
                        // 0x3F000000 is 0.5f. One changed element is enough to bring in the
                        // texture matrix code, for stage 5 with every extra and for the other
                        // stages with odd ones.
                        if (stage == 5 || (extra & 1))
                            t.stages[0].textureMatrix.values[3] = 0x3F000000;
                        t.stages[0].projected = extra & 1;
                        t.stages[0].transformCount = extra & 3;
                        // Turns on stages 1 and 3 but not 2, so the translators also meet a gap
                        // between active stages.
                        if (stage >= 3) {
                            t.textureStage(1, 7 + (extra & 3), 1);
                            t.textureStage(3, 24, 3);
                        }
                    }
                    if (extra == 3) {
                        t.state.processVertices = 1;
                        t.state.processFlags = fog & 1;
                        t.state.destinationFvf = 0xC2;
                        t.renderStates[RS_STATE_36] = light & 1;
                    }
                    // Takes the combined matrix away from identity, so the position is transformed
                    // instead of moved straight through.
                    if (extra == 2) t.combined[7] = 0.5f;
                    if (light == 2 && extra == 1)
                        t.state.vertexFormatFlags = VB_FLAG_PRETRANSFORMED;

                    const std::string what =
                        "fog " + std::to_string(fog) + " light " + std::to_string(light) +
                        " stage " + std::to_string(stage) + " extra " + std::to_string(extra);
                    t.deriveKeyParts();
                    PixelFftKey pk{};
                    PixelFogParams pp{};
                    buildPixelKey(t.state, pk, pp);
                    PixelFftProgram* p = pf.cache.createProgram(pk);
                    ASSERT_EQ(pf.cache.generateProgram(p), FFT_SUCCESS) << what;
                    checkStream(p->tokens, "pixel " + what);
                    pf.cache.deleteProgram(p);

                    VertexFftKey vk{};
                    VertexFogParams vp{};
                    buildVertexKey(t.state, vk, vp);
                    VertexFftProgram* v = vf.cache.createProgram(vk, nullptr, 0);
                    ASSERT_EQ(vf.cache.generateProgram(v), FFT_SUCCESS) << what;
                    checkStream(v->tokens, "vertex " + what);
                    vf.cache.deleteProgram(v);
                    programs += 2;
                }
            }
        }
    }
    // 2160 programs, which shows that no combination was skipped.
    EXPECT_EQ(programs, 2u * 9 * 5 * 6 * 4);
}

}  // namespace
}  // namespace d3dm::fft::testing
