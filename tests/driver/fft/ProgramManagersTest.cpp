// Program managers and the program steps of the pre-draw step over the
// render backend and compiler stand-ins: the pre-built programs compiled at
// initialisation, compile once per state, failed compiles never bound,
// translation errors freed, the flush at the cache limit, the backend call
// order of the pre-draw program steps, and the draw checks.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>

#include "tools/fftprograms/FftTestState.h"
#include "compiler_stub.h"
#include "driver/CompilerHost.h"
#include "driver/fft/FftLayout.h"
#include "driver/fft/FftTranslators.h"
#include "driver/programs/DrawSupport.h"
#include "driver/programs/IlDump.h"
#include "driver/programs/ProgramManagers.h"
#include "contracts/platform/dodadozivod.h"
#include "contracts/platform/rerovavizi.h"
#include "contracts/platform/trace.h"

using namespace zel;

namespace d3dm {
namespace {

using fft::testing::TestState;

std::vector<uint32_t> tokensOf(const fft::IlTokenStream& s) { return {s.items, s.items + s.count}; }

class ProgramManagers : public ::testing::Test {
protected:
    void SetUp() override {
        host::resetFailures();
        compiler_stub::reset();
        ASSERT_EQ(pxl_library_open(0), 0);
        device = pxl_device_open(1, 0);
        ASSERT_NE(device, nullptr);
        context = dv_context_create(device, nullptr, nullptr);
        ASSERT_NE(context, nullptr);
        gpuProgram = dv_gpuprogram_alloc(context);
        ASSERT_NE(gpuProgram, nullptr);
        ASSERT_EQ(compilerHost.init(), S_OK);
        compiler.setInstance(compilerHost.instance());
        ASSERT_EQ(pixel.init(context, gpuProgram, &compiler), S_OK);
        ASSERT_EQ(vertex.init(context, gpuProgram, &compiler, nullptr), S_OK);
        compiler_stub::reset();
        host::trace("dv").clear();
    }
    void TearDown() override {
        host::resetFailures();
        dv_gpuprogram_free(context, gpuProgram);
        dv_context_destroy(context);
        pxl_device_close(device);
        pxl_library_close();
    }
    // Derives the stages' pixel-key words first, as a context's pre-draw
    // step does with the stage facts.
    HRESULT prepare(TestState& t) {
        t.deriveKeyParts();
        fft::FixedFunctionState state = t.state;
        HRESULT a = pixel.prepare(state);
        HRESULT b = vertex.prepare(state);
        return a == S_OK && b == S_OK ? S_OK : E_FAIL;
    }

    PxlDevice* device = nullptr;
    DvContext* context = nullptr;
    DvProgram* gpuProgram = nullptr;
    ShaderCompilerHost compilerHost;
    ProgramCompiler compiler;
    // Destroyed before the compiler they use.
    PixelProgramManager pixel;
    VertexProgramManager vertex;
};

// Context creation compiles the two fixed pixel programs, then the two
// fixed vertex programs and the three position variants, in that order.
TEST(ProgramManagerInit, CompilesThePreBuiltProgramsInOrder) {
    compiler_stub::reset();
    ASSERT_EQ(pxl_library_open(0), 0);
    PxlDevice* device = pxl_device_open(1, 0);
    DvContext* context = dv_context_create(device, nullptr, nullptr);
    DvProgram* gpuProgram = dv_gpuprogram_alloc(context);
    ShaderCompilerHost host;
    ASSERT_EQ(host.init(), S_OK);
    ProgramCompiler compiler(host.instance());
    {
        PixelProgramManager pixel;
        VertexProgramManager vertex;
        ASSERT_EQ(pixel.init(context, gpuProgram, &compiler), S_OK);
        ASSERT_EQ(vertex.init(context, gpuProgram, &compiler, nullptr), S_OK);
        const auto& compiles = compiler_stub::compiles();
        ASSERT_EQ(compiles.size(), 7u);
        EXPECT_EQ(compiles[0].tokens, tokensOf(pixel.fixedProgram(0)->tokens));
        EXPECT_EQ(compiles[0].tokens,
                  (std::vector<uint32_t>{1, 0x00010200, 71, 0x00040000, 0x00010000, 71, 0x00190000,
                                         0x00040000, 0x28}));
        EXPECT_EQ(compiles[1].tokens, tokensOf(pixel.fixedProgram(1)->tokens));
        EXPECT_EQ(compiles[2].tokens, tokensOf(vertex.fixedProgram(0)->tokens));
        EXPECT_EQ(compiles[3].tokens, tokensOf(vertex.fixedProgram(1)->tokens));
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(compiles[4 + i].tokens, tokensOf(vertex.variantProgram(i)->tokens));
            EXPECT_TRUE(compiles[4 + i].hasLinkInput);
            EXPECT_EQ(compiles[4 + i].linkInput.linkMode, 1);
        }
        EXPECT_EQ(compiles[0].linkInput.linkMode, 0);
        EXPECT_EQ(vertex.variantProgram(0)->key.positionVariant(), fft::POSITION_PRETRANSFORMED);
        EXPECT_EQ(vertex.variantProgram(2)->key.positionVariant(), fft::POSITION_GENERAL);
        // Vertex programs never get constants 253-255.
        EXPECT_EQ(compiles[4].input.freeFloatConstantMap[7] & 0xE0000000u, 0u);
        EXPECT_EQ(compiles[0].input.freeFloatConstantMap[7], 0xFFFFFFFFu);
        EXPECT_FALSE(vertex.key().control & fft::VC_PREBUILT);
    }
    // A failed compile of a pre-built program fails the initialisation.
    {
        compiler_stub::failNthCompile(2);
        PixelProgramManager pixel;
        EXPECT_EQ(pixel.init(context, gpuProgram, &compiler), E_FAIL);
        host::failNth("fft_alloc", 1);
        VertexProgramManager vertex;
        EXPECT_EQ(vertex.init(context, gpuProgram, &compiler, nullptr), E_FAIL);
        host::resetFailures();
    }
    dv_gpuprogram_free(context, gpuProgram);
    dv_context_destroy(context);
    pxl_device_close(device);
    pxl_library_close();
}

// An identical second draw compiles nothing; one changed pixel state
// compiles exactly one program; going back binds the cached one.
TEST_F(ProgramManagers, CompileOncePerState) {
    TestState t;
    t.textureStage(0);
    ASSERT_EQ(prepare(t), S_OK);
    EXPECT_EQ(compiler_stub::compiles().size(), 2u);
    fft::PixelFftProgram* first = pixel.current();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(vertex.current(), nullptr);

    ASSERT_EQ(prepare(t), S_OK);
    EXPECT_EQ(compiler_stub::compiles().size(), 2u);
    EXPECT_EQ(pixel.current(), first);

    t.stages[0].colorOp = 7;
    ASSERT_EQ(prepare(t), S_OK);
    EXPECT_EQ(compiler_stub::compiles().size(), 3u);
    EXPECT_NE(pixel.current(), first);

    t.stages[0].colorOp = 4;
    ASSERT_EQ(prepare(t), S_OK);
    EXPECT_EQ(compiler_stub::compiles().size(), 3u);
    EXPECT_EQ(pixel.current(), first);

    // The vertex binding: variant, program, program.
    const host::DvProgramInfo info = host::dvProgramInfo(gpuProgram);
    ASSERT_EQ(info.binaries.size(), 3u);
    EXPECT_EQ(info.binaries[0].type, 0);
    EXPECT_EQ(info.binaries[1].type, 1);
    EXPECT_EQ(info.binaries[2].type, 4);
}

// A program whose compile failed stays marked and is never bound: the
// draw reports the failure and the bound program stays.
TEST_F(ProgramManagers, FailedCompileIsNeverBound) {
    TestState t;
    ASSERT_EQ(prepare(t), S_OK);
    fft::PixelFftProgram* bound = pixel.current();
    const size_t compiles = compiler_stub::compiles().size();

    t.renderStates[fft::RS_SPECULAR_ENABLE] = 1;
    compiler_stub::failNthCompile(1);
    EXPECT_EQ(pixel.prepare(t.state), E_FAIL);
    EXPECT_EQ(pixel.current(), bound);
    fft::PixelFftProgram* failed = pixel.cache().lookup(pixel.key());
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->compileState, fft::PROGRAM_COMPILE_FAILED);

    // The same state again: no new compile, still not bound, still reported.
    EXPECT_EQ(pixel.prepare(t.state), E_FAIL);
    EXPECT_EQ(pixel.current(), bound);
    EXPECT_EQ(compiler_stub::compiles().size(), compiles + 1);
}

// A translation error drops the new program without caching it.
TEST_F(ProgramManagers, TranslationErrorFreesTheProgram) {
    TestState t;
    t.state.vertexFvf = 0x50;
    t.renderStates[fft::RS_LIGHTING] = 1;
    t.renderStates[fft::RS_COLOR_VERTEX] = 1;
    t.renderStates[fft::RS_AMBIENT_MATERIAL_SOURCE] = 3;
    const uint32_t live = vertex.cache().liveProgramCount();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(vertex.prepare(t.state), E_FAIL);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "DODO3ZI: FFT Error: FFT_ERROR_INVALID_VALUE\n");
    EXPECT_EQ(vertex.cache().liveProgramCount(), live);
    EXPECT_EQ(vertex.cache().programCount(), 0u);
}

// Filling the pixel cache past its limit flushes it; the bound program
// survives the flush, and drawing goes on.
TEST_F(ProgramManagers, FlushAtTheLimitKeepsDrawing) {
    TestState t;
    ASSERT_EQ(prepare(t), S_OK);
    fft::PixelFftProgram* bound = pixel.current();
    for (uint32_t n = 0; n < 1024; ++n) {
        fft::PixelFftKey k{};
        k.flags = 0x80000000u | n;
        pixel.cache().insert(pixel.cache().createProgram(k));
    }
    EXPECT_EQ(pixel.cache().programCount(), 1025u);
    t.stages[0].enabled = 1;
    t.stages[0].colorOp = 2;
    ASSERT_EQ(prepare(t), S_OK);
    EXPECT_EQ(pixel.cache().programCount(), 1u);
    EXPECT_NE(pixel.current(), bound);
    EXPECT_EQ(pixel.current()->insertionNumber, 1u);
    // The old state compiles again and is bound.
    t.stages[0].enabled = 0;
    ASSERT_EQ(prepare(t), S_OK);
    EXPECT_EQ(pixel.cache().programCount(), 2u);
}

// The program steps of the pre-draw step call the backend in the
// specified order.
TEST_F(ProgramManagers, PreDrawCallOrder) {
    TestState t;
    const uint32_t wrap[4] = {1, 0, 0, 0};
    TextureStageBlock stages[4] = {};
    LinkerData linker{};
    const PreDrawTargets targets{context, gpuProgram, &linker, 1,      wrap,
                                 stages,  nullptr,    true,    nullptr};
    ASSERT_EQ(runProgramSteps(pixel, vertex, t.state, targets), S_OK);
    std::vector<std::string> calls;
    for (const std::string& line : host::trace("dv").lines())
        calls.push_back(line.substr(0, line.find(' ')));
    const std::vector<std::string> expected = {
        "dv_gpuprogram_setshaderbinary",  // pixel program
        "dv_gpuprogram_loadconstants",    // misc, fog colour, fog
        "dv_gpuprogram_loadconstants",
        "dv_gpuprogram_loadconstants",
        "dv_gpuprogram_setshaderbinary",  // variant, vertex program
        "dv_gpuprogram_loadconstants",    // vertex constants
        "dv_gpuprogram_setlinkerdata",
        "dv_shade_mode_mask",
        "dv_wrap_mode_mask",
        "dv_wrap_mode_mask",
        "dv_gpuprogram_loadexecutable",
    };
    EXPECT_EQ(calls, expected);
    // The backend holds a record that names the vertex program's tables,
    // byte for byte the record a fresh fill makes (addresses whole).
    const std::vector<BYTE> held = host::dvProgramInfo(gpuProgram).linkerData;
    ASSERT_EQ(held.size(), sizeof linker);
    std::memcpy(&linker, held.data(), sizeof linker);
    const auto* out = static_cast<const VertexOutputRecord*>(vertex.current()->output);
    EXPECT_EQ(linker.vertexStreams, out->streams);
    EXPECT_EQ(linker.vertexStreamCount, 16u);
    EXPECT_EQ(linker.vertexFetches, out->fetches);
    EXPECT_EQ(linker.binaryFetches[1], out->fetches);
    LinkerData fresh;
    fillLinkerData(fresh, vertex.current(), vertex.selectVariant(vertex.current()),
                   pixel.current());
    EXPECT_EQ(std::memcmp(held.data(), &fresh, sizeof fresh), 0);
}

// The linker data a vertex program keeps takes the pixel fields of the
// pixel program of each link (the two fixed pixel programs given summaries
// and constant records of their own) and its vertex fields from the variant
// it is linked with: every handed record equals a fresh fill.
TEST_F(ProgramManagers, KeptLinkerDataFollowsEachLink) {
    fft::PixelFftProgram* pixels[2] = {pixel.fixedProgram(0), pixel.fixedProgram(1)};
    DriverConstantRecord constants[2] = {};
    for (uint32_t i = 0; i < 2; ++i) {
        auto* out = static_cast<PixelOutputRecord*>(pixels[i]->output);
        for (uint32_t w = 0; w < 7; ++w) out->summary[w] = 0x100 * (i + 1) + w;
        out->constants = &constants[i];
        out->constantCount = i + 1;
    }
    const fft::VertexFftProgram* program = vertex.fixedProgram(0);
    struct Link {
        uint32_t pixel, variant;
    };
    for (const Link link : {Link{0, 2}, Link{1, 2}, Link{1, 2}, Link{0, 0}, Link{0, 1}}) {
        SCOPED_TRACE(testing::Message() << "pixel " << link.pixel << " variant " << link.variant);
        const fft::VertexFftProgram* variant = vertex.variantProgram(link.variant);
        LinkerData scratch{};
        const LinkerData* handed =
            linkPrograms(context, gpuProgram, scratch, program, variant, pixels[link.pixel]);
        LinkerData fresh;
        fillLinkerData(fresh, program, variant, pixels[link.pixel]);
        EXPECT_EQ(std::memcmp(handed, &fresh, sizeof fresh), 0);
        const std::vector<BYTE> held = host::dvProgramInfo(gpuProgram).linkerData;
        ASSERT_EQ(held.size(), sizeof fresh);
        EXPECT_EQ(std::memcmp(held.data(), &fresh, sizeof fresh), 0);
    }
    for (fft::PixelFftProgram* p : pixels) {
        auto* out = static_cast<PixelOutputRecord*>(p->output);
        out->constants = nullptr;  // not the record's to free
        out->constantCount = 0;
    }
}

// The wrap mask places each enabled stage's wrap state at its
// interpolator slot; a slot outside the mask's eight places adds nothing.
TEST_F(ProgramManagers, WrapMaskSlotsAreBounded) {
    TestState t;
    const uint32_t wrap[4] = {0x3, 0, 0, 0};
    TextureStageBlock stages[4] = {};
    stages[0].enabled = 1;
    const PreDrawTargets targets{context, gpuProgram, nullptr, 0,      wrap,
                                 stages,  nullptr,    false,   nullptr};
    ASSERT_EQ(runProgramSteps(pixel, vertex, t.state, targets), S_OK);
    pixel.current()->interpolatorSlots[0] = 2;
    ASSERT_EQ(runProgramSteps(pixel, vertex, t.state, targets), S_OK);
    EXPECT_EQ(host::dvContextInfo(context).wrapModeMask[0], 0x3u << 8);
    pixel.current()->interpolatorSlots[0] = 9;
    ASSERT_EQ(runProgramSteps(pixel, vertex, t.state, targets), S_OK);
    EXPECT_EQ(host::dvContextInfo(context).wrapModeMask[0], 0u);
    pixel.current()->interpolatorSlots[0] = -1;
    ASSERT_EQ(runProgramSteps(pixel, vertex, t.state, targets), S_OK);
    EXPECT_EQ(host::dvContextInfo(context).wrapModeMask[0], 0u);
}

// Link records from the compiler are bounded: a kind-2 record whose slot
// is 0xFF leaves the shade mask whole; a kind-6 record sets the slot of the
// stage whose coordinates it names.
TEST_F(ProgramManagers, LinkRecordsAreBounded) {
    fft::PixelFftProgram* p = pixel.cache().createProgram(fft::PixelFftKey{});
    p->output = allocatePixelOutput();
    fft::writeConstantColorPixelProgram(*p);
    fft::assignPixelInputs(*p);
    ASSERT_TRUE(compiler.compilePixelProgram(*p, 256));
    EXPECT_EQ(p->shadeMask, 0xFFFFFFFFu);
    // Vertex compiles read the glue's own copy, whatever happens to p.
    const uint32_t count = compiler.pixelLinkRecordCount();
    EXPECT_LE(count, 48u);
    pixel.cache().deleteProgram(p);
    fft::VertexFftProgram* v = vertex.cache().createProgram(fft::VertexFftKey{}, nullptr, 0);
    v->output = allocateVertexOutput();
    fft::writePassThroughVertexProgram(*v);
    ASSERT_TRUE(compiler.compileVertexProgram(*v, 256));
    EXPECT_EQ(compiler_stub::compiles().back().linkInput.linkRecordCount, count);
    const auto* out = static_cast<const VertexOutputRecord*>(v->output);
    EXPECT_EQ(out->fetches[5].words[0], -1);
    EXPECT_EQ(out->fetches[5].words[6], 3);
    EXPECT_EQ(out->streams[7].words[2], 7u);
    vertex.cache().deleteProgram(v);
}

// Kind 2 clears the shade-mask bit of its slot, unless the slot is outside
// the mask (0xFF, -1, 32); kind 6 sets the slot of the stage whose
// coordinates it names; no more than 48 records are read.
TEST(LinkRecords, FieldsAreBounded) {
    fft::PixelFftProgram p{};
    fft::assignPixelInputs(p);
    p.shadeMask = 0xFFFFFFFFu;
    for (int32_t& slot : p.interpolatorSlots) slot = -1;
    LinkRecord records[50] = {};
    records[0].word0 = 2 | (5u << 16);
    records[1].word0 = 2 | (0xFFu << 16);
    records[2].word0 = 2 | (32u << 16);
    records[3].word0 = 6 | (2u << 8) | (7u << 16);     // coordinates of stage 2 in slot 7
    records[4].word0 = 6 | (0x80u << 8) | (3u << 16);  // usage -128 names no stage
    records[49].word0 = 2 | (9u << 16);                // past the 48 read
    applyPixelLinkRecords(p, records, 50);
    EXPECT_EQ(p.shadeMask, ~(1u << 5));
    EXPECT_EQ(p.interpolatorSlots[2], 7);
    EXPECT_EQ(p.interpolatorSlots[0], -1);
    EXPECT_EQ(p.interpolatorSlots[3], -1);
}

// With the debug switch on, a compile prints the source header and rule,
// and after success the hardware listing between its header and rule.
TEST_F(ProgramManagers, DebugSwitchPrintsTheListings) {
    fft::PixelFftProgram* p = pixel.cache().createProgram(fft::PixelFftKey{});
    p->output = allocatePixelOutput();
    fft::writeConstantColorPixelProgram(*p);
    compiler.setDebug(true);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(compiler.compilePixelProgram(*p, 256));
    const std::string out = ::testing::internal::GetCapturedStdout();
    compiler.setDebug(false);
    EXPECT_EQ(
        out.rfind(
            "\n------------------------- Source Shader --------------------------------------\n",
            0),
        0u);
    EXPECT_NE(
        out.find(
            "\n---------------------------- Hardware ----------------------------------------\n"),
        std::string::npos);
    EXPECT_EQ(
        out.substr(out.size() - 83),
        "\n--------------------------------------------------------------------------------\n\n");
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(compiler.compilePixelProgram(*p, 256));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    pixel.cache().deleteProgram(p);
}

// A dump line is the prefix and the message, cut at 256 bytes.
TEST(IlDump, LinesAreCutAt256Bytes) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    fft::IlTokenStream none;
    none.init();
    dumpIlProgram(nullptr, &none, file);  // no tokens: the stream stays as it was
    fft::IlTokenStream tokens;
    tokens.init();
    tokens.append(1);
    dumpIlProgram(nullptr, &tokens, file);
    const std::string longText(400, 'x');
    char prefix[] = "IL: ";
    printDumpLine(prefix, "%s %d", longText.c_str(), 7);
    printDumpLine(nullptr, "|%d|", 42);
    dumpIlProgram(nullptr, &tokens, nullptr);  // back to standard output
    std::rewind(file);
    char buffer[1024] = {};
    const size_t read = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    EXPECT_EQ(read, 255u + 4u);
    EXPECT_EQ(std::string(buffer, 4), "IL: ");
    EXPECT_EQ(std::string(buffer + 255, 4), "|42|");
    tokens.release();
}

TEST(CollectShaderConstants, MergesComponentsOfOneRegister) {
    ShaderConstantEntry entries[4] = {};
    entries[0] = {5, 0, SHADER_CONSTANT_FLOAT, 0, 0, 0, 0x3F800000, 0, 0, 0, 0};
    entries[1] = {5, 2, SHADER_CONSTANT_FLOAT, 0, 0, 0, 0x40000000, 0, 0, 0, 0};
    entries[2] = {7, 9, SHADER_CONSTANT_BOOL, 0, 0, 0, 1, 0, 0, 0, 0};
    entries[3] = {9, 1, 11, 0, 0, 0, 0x12345678, 0, 0, 0, 0};
    DriverConstantRecord out[4] = {};
    ASSERT_EQ(collectShaderConstants(entries, 4, out, 4), 3u);
    EXPECT_EQ(out[0].registerNumber, 5u);
    EXPECT_EQ(out[0].values[0], 0x3F800000u);
    EXPECT_EQ(out[0].values[2], 0x40000000u);
    EXPECT_EQ(out[1].valueKind, 2u);
    EXPECT_EQ(out[1].values[0], 1u);
    EXPECT_EQ(out[2].category, 1u);
    EXPECT_EQ(out[2].values[1], 0x12345678u);
    EXPECT_EQ(out[0].one, 1u);
}

// Draws are refused outside a scene, without a vertex buffer, with an
// unknown primitive type, or when the vertices or indices they read run
// past the buffers.
TEST(DrawChecks, RefuseWhatLiesOutsideTheBuffers) {
    VertexBuffer vb;
    vb.init(16 * 6, 0x40, 0, nullptr);  // six vertices; no context needed for the counts
    ASSERT_EQ(vb.vertexCount(), 6u);
    PrimitiveDraw d;
    EXPECT_TRUE(checkDrawPrimitive({4, 0, 2}, true, &vb, d));
    EXPECT_EQ(d.mode, 4);
    EXPECT_EQ(d.count, 6u);
    EXPECT_FALSE(checkDrawPrimitive({4, 1, 2}, true, &vb, d));   // 1 + 6 > 6
    EXPECT_FALSE(checkDrawPrimitive({4, 0, 2}, false, &vb, d));  // outside a scene
    EXPECT_FALSE(checkDrawPrimitive({4, 0, 2}, true, nullptr, d));
    EXPECT_FALSE(checkDrawPrimitive({7, 0, 1}, true, &vb, d));
    EXPECT_FALSE(checkDrawPrimitive({0, 0, 1}, true, &vb, d));
    EXPECT_FALSE(checkDrawPrimitive({5, 6, 1}, true, &vb, d));
    EXPECT_FALSE(checkDrawPrimitive({2, 0, 0x80000000u}, true, &vb, d));  // 2p overflows 32 bits
    EXPECT_TRUE(checkDrawPrimitive({3, 0, 5}, true, &vb, d));
    EXPECT_EQ(d.mode, 3);
    EXPECT_EQ(d.count, 6u);
    EXPECT_TRUE(d.line);

    IndexBuffer ib;
    // 12 indices: start + count must stay within them.
    EXPECT_TRUE(checkDrawIndexedPrimitive({4, 0, 6, 6, 2, 0}, true, &vb, &ib, 12, d));
    EXPECT_FALSE(checkDrawIndexedPrimitive({4, 0, 6, 7, 2, 0}, true, &vb, &ib, 12, d));
    EXPECT_FALSE(checkDrawIndexedPrimitive({4, 0, 6, 0xFFFFFFFFu, 2, 0}, true, &vb, &ib, 12, d));
    EXPECT_FALSE(checkDrawIndexedPrimitive({4, 1, 6, 0, 2, 0}, true, &vb, &ib, 12, d));
    EXPECT_FALSE(checkDrawIndexedPrimitive({4, 0, 6, 0, 2, 0xFFFFFFFFu}, true, &vb, &ib, 12, d));
    EXPECT_FALSE(checkDrawIndexedPrimitive({4, 0, 6, 0, 2, 0}, true, &vb, nullptr, 12, d));

    VertexBuffer dst;
    dst.init(16 * 4, 0x40, 0, nullptr);
    EXPECT_TRUE(checkProcessVerticesRanges({0, 0, 4, 0, 0}, &vb, &dst));
    EXPECT_FALSE(checkProcessVerticesRanges({0, 1, 4, 0, 0}, &vb, &dst));
    EXPECT_FALSE(checkProcessVerticesRanges({3, 0, 4, 0, 0}, &vb, &dst));
    EXPECT_FALSE(checkProcessVerticesRanges({0, 0, 4, 0, 2}, &vb, &dst));
    EXPECT_FALSE(checkProcessVerticesRanges({0, 0, 1, 0, 0}, &vb, nullptr));
}

// The format conditions of process-vertices: transformed output without a
// normal, the colours the state needs, coordinate sets for the stages.
TEST(DrawChecks, ProcessVerticesFormats) {
    uint32_t rs[RENDER_STATE_COUNT] = {};
    TextureStageBlock stages[4] = {};
    VertexBuffer source, transformed, withNormal, noDiffuse, withSpecular, plain;
    source.init(16 * 4, 0x40, 0, nullptr);       // float positions, diffuse
    transformed.init(20 * 4, 0x42, 0, nullptr);  // transformed positions, diffuse
    withNormal.init(32 * 4, 0x52, 0, nullptr);
    noDiffuse.init(16 * 4, 0x2, 0, nullptr);
    withSpecular.init(24 * 4, 0xC2, 0, nullptr);
    plain.init(12 * 4, 0x0, 0, nullptr);  // float positions only
    const ProcessVerticesRecord r{0, 0, 4, 0, 0};
    EXPECT_TRUE(checkProcessVertices(r, &source, &transformed, rs, stages));
    EXPECT_FALSE(
        checkProcessVertices(r, &transformed, &transformed, rs, stages));  // transformed source
    EXPECT_FALSE(checkProcessVertices(r, &source, &source, rs, stages));   // untransformed output
    EXPECT_FALSE(checkProcessVertices(r, &source, &withNormal, rs, stages));
    // Lighting needs a diffuse output; specular lighting a specular one.
    rs[RS_LIGHTING] = 1;
    EXPECT_FALSE(checkProcessVertices(r, &source, &noDiffuse, rs, stages));
    rs[RS_SPECULAR_ENABLE] = 1;
    EXPECT_FALSE(checkProcessVertices(r, &source, &transformed, rs, stages));
    EXPECT_TRUE(checkProcessVertices(r, &source, &withSpecular, rs, stages));
    // Unlit and a source without diffuse: no diffuse output needed.
    rs[RS_LIGHTING] = 0;
    rs[RS_SPECULAR_ENABLE] = 0;
    EXPECT_TRUE(checkProcessVertices(r, &plain, &noDiffuse, rs, stages));
    // A stage with a transform count needs an output coordinate set.
    stages[0].enabled = 1;
    stages[0].transformCount = 2;
    EXPECT_FALSE(checkProcessVertices(r, &source, &transformed, rs, stages));
    EXPECT_TRUE(
        checkProcessVertices({0, 0, 4, 0, 1}, &source, &transformed, rs, stages));  // copy mode
}

// The codes gathered in one walk of a stage's operations are those the
// one-code question answers yes to, for every operation (known or not) on
// both sides and arguments with and without their modifier bits.
TEST(StageReadsArgument, GatheredCodesAnswerEachCode) {
    const std::uint32_t argumentSets[][3] = {{0, 1, 2},       {2, 3, 4}, {0x14, 0x22, 0x31},
                                             {5, 0x1F, 0x40}, {4, 4, 1}, {3, 0x12, 0}};
    for (std::uint32_t op = 0; op < 40; ++op) {
        for (const auto& args : argumentSets) {
            TextureStageBlock s{};
            s.colorOp = op;
            s.alphaOp = (op * 7 + 3) % 40;
            for (int i = 0; i < 3; ++i) {
                s.colorArgs[i] = args[i];
                s.alphaArgs[i] = args[(i + 1) % 3] ^ 0x10;
            }
            const std::uint32_t codes = stageArgumentsRead(s);
            for (std::uint32_t code = 0; code < 32; ++code)
                EXPECT_EQ(((codes >> code) & 1u) != 0, stageReadsArgument(s, code))
                    << "colour operation " << op << " alpha operation " << s.alphaOp << " code "
                    << code;
        }
    }
}

// A stage's facts are the one-code answers for the texture (2), the
// specular colour (4) and the diffuse colour (0, and 1 in stage 0); a stage
// that reads a texture it does not have stops running outside
// process-vertices mode, and one without a texture-transform count inside
// it. The answered bits are 1 running, 2 texture, 4 diffuse, 8 specular.
TEST(StageFacts, FollowTheArgumentsReadAndTheMode) {
    static Texture* const SOME_TEXTURE = reinterpret_cast<Texture*>(alignof(Texture));
    const std::uint32_t argumentSets[][3] = {{0, 1, 2},    {2, 3, 4}, {0x14, 0x22, 0x31},
                                             {5, 1, 0x40}, {4, 4, 1}, {3, 0x12, 0}};
    for (std::uint32_t op : {0u, 1u, 2u, 3u, 4u, 7u, 13u, 15u, 24u, 25u, 26u, 30u})
        for (const auto& args : argumentSets)
            for (std::uint32_t index : {0u, 1u})
                for (int mode = 0; mode < 4; ++mode) {
                    TextureStageBlock s{};
                    s.enabled = 1;
                    s.colorOp = op;
                    s.alphaOp = (op * 5 + 2) % 27;
                    for (int i = 0; i < 3; ++i) {
                        s.colorArgs[i] = args[i];
                        s.alphaArgs[i] = args[(i + 2) % 3];
                    }
                    const bool processVertices = mode & 1;
                    s.boundTexture = mode & 2 ? SOME_TEXTURE : nullptr;
                    s.transformCount = mode & 2 ? 2 : 0;
                    const bool texture = stageReadsArgument(s, 2);
                    const bool specular = stageReadsArgument(s, 4);
                    const bool diffuse =
                        stageReadsArgument(s, 0) || (index == 0 && stageReadsArgument(s, 1));
                    const bool runs = processVertices ? (mode & 2) != 0 : !texture || (mode & 2);
                    const std::uint32_t facts = deriveStageFacts(s, index, processVertices);
                    SCOPED_TRACE(::testing::Message()
                                 << "operation " << op << " stage " << index << " mode " << mode);
                    EXPECT_EQ(s.readsTexture, texture ? 1u : 0u);
                    EXPECT_EQ(s.readsSpecular, specular ? 1u : 0u);
                    EXPECT_EQ(s.readsDiffuse, diffuse ? 1u : 0u);
                    EXPECT_EQ(s.enabled, runs ? 1u : 0u);
                    EXPECT_EQ(facts, runs ? 1u | texture << 1 | diffuse << 2 | specular << 3 : 0u);
                }
    // A stage that is not enabled keeps its facts and answers 0.
    TextureStageBlock off{};
    off.colorOp = 2;
    off.colorArgs[1] = 2;
    off.readsSpecular = 1;
    EXPECT_EQ(deriveStageFacts(off, 0, false), 0u);
    EXPECT_EQ(off.readsTexture, 0u);
    EXPECT_EQ(off.readsSpecular, 1u);
}

TEST(StageReadsArgument, ByOperation) {
    TextureStageBlock s{};
    s.colorOp = 4;
    s.colorArgs[1] = 2;
    s.colorArgs[2] = 3;
    EXPECT_TRUE(stageReadsArgument(s, 2));
    EXPECT_FALSE(stageReadsArgument(s, 0));
    s.colorOp = 3;  // select argument 2 only
    s.colorArgs[2] = 0x14;
    EXPECT_TRUE(stageReadsArgument(s, 4));
    EXPECT_FALSE(stageReadsArgument(s, 2));
    s.colorOp = 13;  // blend by texture alpha reads the texture
    EXPECT_TRUE(stageReadsArgument(s, 2));
    s.colorOp = 22;
    s.alphaOp = 25;
    s.alphaArgs[0] = 1;
    EXPECT_TRUE(stageReadsArgument(s, 1));
}

// The one-walk answer used by the stage facts agrees with the question
// asked code by code, for every operation and arguments with modifiers.
TEST(StageReadsArgument, OneWalkAnswersEveryCode) {
    const std::uint32_t argumentSets[][3] = {
        {0, 1, 2}, {2, 3, 4}, {0x14, 0x21, 0x30}, {4, 4, 1}, {0x100, 5, 2}};
    for (std::uint32_t op = 0; op < 28; ++op)
        for (const auto& colors : argumentSets)
            for (const auto& alphas : argumentSets) {
                TextureStageBlock s{};
                s.colorOp = op;
                s.alphaOp = 27 - op;
                std::copy(colors, colors + 3, s.colorArgs);
                std::copy(alphas, alphas + 3, s.alphaArgs);
                const std::uint32_t read = stageArgumentsRead(s);
                for (std::uint32_t code = 0; code < 6; ++code)
                    EXPECT_EQ((read >> code) & 1, stageReadsArgument(s, code) ? 1u : 0u)
                        << "operations " << op << ", " << 27 - op << ", code " << code;
            }
}

}  // namespace
}  // namespace d3dm
