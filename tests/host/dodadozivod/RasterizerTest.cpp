// Draws on the render backend stand-in: small IL programs compiled by the
// real compiler run on the microcode interpreter and write real pixels.
// Coverage and the top-left rule, perspective-correct interpolation, depth
// and alpha tests, blending, texture sampling, the primitive forms,
// clipping at w = 0 and at the target's edges, and every way a draw fails.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "contracts/compiler/ShaderInfo.h"
#include "contracts/compiler/Compiler.h"
#include "contracts/platform/dodadozivod.h"
#include "contracts/platform/gdi.h"
#include "tests/compiler/core/TestHost.h"
#include "tools/ilasm/IlAssembler.h"

namespace {

constexpr int W = 16;
constexpr int H = 16;

// A vertex of the tests' buffers: clip-space position, then one parameter.
struct Vertex {
    float position[4];
    float parameter[4];
};

// The vertex at window position (x, y) with depth z / w = z and the given w.
Vertex at(double x, double y, float z, float w, float r, float g = 0.0f, float b = 0.0f,
          float a = 1.0f) {
    const double nx = x / (W / 2.0) - 1.0, ny = 1.0 - y / (H / 2.0);
    return {{float(nx * w), float(ny * w), z * w, w}, {r, g, b, a}};
}

// The target covered by two triangles whose first parameter (the texture
// coordinates u, v) runs from 0 to `extent` across it.
std::vector<Vertex> texturedQuad(float extent) {
    const Vertex tl = at(0, 0, 0.5f, 1, 0, 0), tr = at(W, 0, 0.5f, 1, extent, 0);
    const Vertex bl = at(0, H, 0.5f, 1, 0, extent), br = at(W, H, 0.5f, 1, extent, extent);
    return {tl, tr, bl, bl, tr, br};
}

// The two triangles of the rectangle [x0, x1) x [y0, y1), as a list.
std::vector<Vertex> rectangle(double x0, double y0, double x1, double y1, float z, float r,
                              float g = 0.0f, float b = 0.0f, float a = 1.0f) {
    const Vertex tl = at(x0, y0, z, 1, r, g, b, a), tr = at(x1, y0, z, 1, r, g, b, a);
    const Vertex bl = at(x0, y1, z, 1, r, g, b, a), br = at(x1, y1, z, 1, r, g, b, a);
    return {tl, tr, bl, bl, tr, br};
}

// A constant record as the driver hands them in the linker data.
struct ConstantRecord {
    uint32_t valueKind, one, category, registerNumber;
    uint32_t values[4];
};

constexpr const char* PASS_VERTEX =
    "vs\ndcl_vinput:0 v0\ndcl_vinput:1 v1\nmov ep0, v0\nmov intex0, v1\nend\n";
constexpr const char* PASS_PIXEL = "ps\nmov ec0, in0\nend\n";

class RasterizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::resetFailures();
        host::trace("dv").clear();
        ASSERT_EQ(pxl_library_open(0), 0);
        device_ = pxl_device_open(1, 0);
        ASSERT_NE(device_, nullptr);
        ctx_ = dv_context_create(device_, get_panel_settings(), nullptr);
        ASSERT_NE(ctx_, nullptr);
        desc_ = hostDescriptor(host_);
        instance_ = compilerCreate(&desc_, &token_, 0x10001);
        ASSERT_NE(instance_, nullptr);
        program_ = dv_gpuprogram_alloc(ctx_);
        for (auto& entry : fetchTable_) {
            const int32_t unused[7] = {-1, 0, 0, 0, 1, 2, 3};
            std::memcpy(entry, unused, sizeof unused);
        }
    }
    void TearDown() override {
        for (DvSurface* s : surfaces_) dv_surface_free(ctx_, s);
        for (DvBuffer* b : buffers_) dv_vbo_free(ctx_, b);
        for (DvTexture* t : textures_) dv_texture_free(ctx_, t);
        dv_gpuprogram_free(ctx_, program_);
        dv_context_destroy(ctx_);
        EXPECT_EQ(host::dvLiveObjects(), 0);
        pxl_device_close(device_);
        pxl_library_close();
        host::resetFailures();
        EXPECT_EQ(compilerDestroy(instance_), COMPILE_RESULT_OK);
        EXPECT_TRUE(host_.balanced());
    }

    // Compiles a program and keeps its microcode; a vertex program's fetch
    // records fill the fetch table, every program's float literals its
    // constant records.
    std::vector<BYTE> compile(const std::string& il, std::vector<ConstantRecord>& constants) {
        auto record = newShaderRecord();
        const int32_t result = compileTokens(instance_, iltest::assembleIl(il), *record);
        EXPECT_EQ(result, COMPILE_RESULT_OK) << il;
        ShaderInfo& info = record->vertex.info;
        if (info.shaderKind == SHADER_KIND_VERTEX) {
            const VertexShaderTail& tail = record->vertex.tail;
            for (uint32_t f = 0; f < tail.fetchRecordCount && f < 16; ++f) {
                const int32_t constant = tail.fetchRecords[f].fetchConstant;
                if (constant >= 0 && constant < 16 && fetchTable_[constant][0] == -1)
                    std::memcpy(fetchTable_[constant], &tail.fetchRecords[f], 28);
            }
        }
        constants.clear();
        if (const InlineConstantTable* table = inlineConstantTable(info, info.shaderKind))
            for (uint32_t i = 0; i < table->count; ++i) {
                const ShaderConstantEntry& e = table->entries[i];
                if (e.entryType != SHADER_CONSTANT_FLOAT) continue;
                ConstantRecord* r = nullptr;
                for (ConstantRecord& c : constants)
                    if (c.registerNumber == uint32_t(e.registerNumber)) r = &c;
                if (!r)
                    r = &constants.emplace_back(
                        ConstantRecord{0, 1, 0, uint32_t(e.registerNumber), {}});
                r->values[e.component & 3] = e.value;
            }
        const auto* bytes = reinterpret_cast<const BYTE*>(info.microcode);
        return std::vector<BYTE>(bytes, bytes + info.microcodeSize);
    }

    // Binds a program pair the way the driver does: the vertex binaries,
    // the pixel binary, the linker data, then the executable.
    void usePrograms(const std::string& vertexIl, const std::string& pixelIl) {
        const std::vector<BYTE> vertex = compile(vertexIl, vertexConstants_);
        const std::vector<BYTE> pixel = compile(pixelIl, pixelConstants_);
        bindBinaries(vertex, pixel);
        linker_.vertexFetches = fetchTable_;
        linker_.vertexConstants = vertexConstants_.data();
        linker_.vertexConstantCount = DWORD(vertexConstants_.size());
        linker_.pixelConstants = pixelConstants_.data();
        linker_.pixelConstantCount = DWORD(pixelConstants_.size());
        ASSERT_EQ(dv_gpuprogram_setlinkerdata(ctx_, program_, &linker_), 0);
        ASSERT_EQ(dv_gpuprogram_loadexecutable(ctx_, program_, 1), 0);
    }
    void bindBinaries(const std::vector<BYTE>& vertex, const std::vector<BYTE>& pixel) {
        const int vertexTypes[3] = {0, 1, 4};
        const void* vertexCode[3] = {vertex.data(), vertex.data(), vertex.data()};
        const DWORD vertexSizes[3] = {DWORD(vertex.size()), DWORD(vertex.size()),
                                      DWORD(vertex.size())};
        ASSERT_EQ(dv_gpuprogram_setshaderbinary(program_, 3, vertexTypes, vertexCode, vertexSizes),
                  0);
        const int pixelType = 5;
        const void* pixelCode = pixel.data();
        const DWORD pixelSize = DWORD(pixel.size());
        ASSERT_EQ(dv_gpuprogram_setshaderbinary(program_, 1, &pixelType, &pixelCode, &pixelSize),
                  0);
    }

    DvSurface* surface(int format, int width = W, int height = H) {
        DvSurface* s = dv_surface_alloc(ctx_, format, width, height, 1);
        EXPECT_NE(s, nullptr);
        surfaces_.push_back(s);
        return s;
    }
    // A colour target (and depth surface) of W x H with the viewport over it.
    void useTargets(int colorFormat = DV_FORMAT_ARGB8888, int depthFormat = 0) {
        color_ = surface(colorFormat);
        depth_ = depthFormat ? surface(depthFormat) : nullptr;
        ASSERT_EQ(dv_context_setrendertargets(ctx_, color_, depth_, 0), 0);
        dv_viewport(ctx_, 0, 0, 0, W, H);
        dv_depth_range_normalized(ctx_, 0.0f, 1.0f);
        dv_scissor(ctx_, 0, 0, 0, W, H);
    }

    DvBuffer* buffer(const void* data, std::size_t bytes) {
        DvBuffer* b = dv_vbo_alloc(ctx_, 1, DWORD(bytes));
        EXPECT_NE(b, nullptr);
        buffers_.push_back(b);
        EXPECT_EQ(dv_vbo_cache_buffer(ctx_, b, data), 0);
        return b;
    }
    // Attaches the vertices: element 0 the position, element 1 the parameter.
    void useVertices(const std::vector<Vertex>& vertices) {
        DvBuffer* b = buffer(vertices.data(), vertices.size() * sizeof(Vertex));
        elements_[0] = {4, 4, 4, sizeof(Vertex), 0, 0xE4, 0, 0, b};
        elements_[1] = {4, 4, 4, sizeof(Vertex), 0, 0xE4, 0, 16, b};
        DvVertexElement* list[2] = {&elements_[0], &elements_[1]};
        int map[DV_ATTRIBUTE_MAP_ENTRIES];
        for (int& m : map) m = -1;
        map[0] = 0;
        map[1] = 1;
        dv_primitive_attachvbos(ctx_, b, list, map);
    }
    // Draws a triangle list of the vertices and answers the draw's record.
    host::DvDrawRecord draw(const std::vector<Vertex>& vertices, int mode = 4) {
        useVertices(vertices);
        dv_primitive_drawarrays(ctx_, mode, 0, int(vertices.size()));
        return lastDraw();
    }
    host::DvDrawRecord lastDraw() const {
        const host::DvContextInfo info = host::dvContextInfo(ctx_);
        return info.draws.empty() ? host::DvDrawRecord{} : info.draws.back();
    }
    std::string lastTraceLine() const {
        const std::vector<std::string> lines = host::trace("dv").lines();
        return lines.empty() ? "" : lines.back();
    }

    DWORD pixel(int x, int y, const DvSurface* s = nullptr) const {
        s = s ? s : color_;
        DWORD v = 0;
        std::memcpy(&v, static_cast<const BYTE*>(s->memory) + y * s->pitch + x * s->bytesPerPixel,
                    s->bytesPerPixel);
        return v;
    }
    static int channel(DWORD argb, int shift) { return int(argb >> shift & 0xFF); }
    std::vector<BYTE> snapshot(const DvSurface* s) const {
        const auto* p = static_cast<const BYTE*>(s->memory);
        return std::vector<BYTE>(p, p + s->pitch * s->height);
    }
    void clear(float r, float g, float b, float a, float z = 1.0f) {
        dv_clear_color(ctx_, r, g, b, a);
        dv_clear_depth(ctx_, z);
        dv_primitive_clear(ctx_, DV_CLEAR_COLOR | (depth_ ? DV_CLEAR_DEPTH : 0));
    }

    PxlDevice* device_ = nullptr;
    DvContext* ctx_ = nullptr;
    DvProgram* program_ = nullptr;
    CountingHost host_;
    CompilerHostDesc desc_{};
    static constexpr int token_ = 0;
    CompilerInstance* instance_ = nullptr;
    int32_t fetchTable_[16][7];
    std::vector<ConstantRecord> vertexConstants_, pixelConstants_;
    DvLinkerData linker_{};
    DvVertexElement elements_[2] = {};
    DvSurface* color_ = nullptr;
    DvSurface* depth_ = nullptr;
    std::vector<DvSurface*> surfaces_;
    std::vector<DvBuffer*> buffers_;
    std::vector<DvTexture*> textures_;
};

// With samples on pixel corners, every edge of two triangles that share a
// diagonal passes through samples: the top-left rule gives each covered
// sample to exactly one triangle, takes the left and top edges of the
// rectangle and leaves its right and bottom ones. Additive blending of a
// quarter makes a sample drawn twice show.
TEST_F(RasterizerTest, TopLeftRuleCoversEachSampleOnce) {
    useTargets();
    usePrograms(PASS_VERTEX, PASS_PIXEL);
    clear(0, 0, 0, 0);
    dv_pixel_center(ctx_, 1);
    dv_state_enables(ctx_, 1, 1);
    dv_blend_func(ctx_, 1, 1, 1, 1);
    dv_blend_equation(ctx_, 0, 0);
    const host::DvDrawRecord d = draw(rectangle(2, 3, 10, 11, 0.5f, 0.25f, 0.25f, 0.25f, 0.25f));
    ASSERT_EQ(d.result, 0) << d.error;
    EXPECT_EQ(d.trianglesDrawn, 2);
    EXPECT_EQ(d.pixelsWritten, 64);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const bool inside = x >= 2 && x < 10 && y >= 3 && y < 11;
            EXPECT_EQ(pixel(x, y), inside ? 0x40404040u : 0u) << x << "," << y;
        }
    // Centre sampling: the same rectangle covers the same pixels.
    dv_pixel_center(ctx_, 0);
    clear(0, 0, 0, 0);
    EXPECT_EQ(draw(rectangle(2, 3, 10, 11, 0.5f, 0.25f)).pixelsWritten, 64);
    // A triangle of a single sample's edges: only samples strictly inside
    // or on its top and left edges.
    clear(0, 0, 0, 0);
    dv_pixel_center(ctx_, 1);
    dv_state_enables(ctx_, 1, 0);
    ASSERT_EQ(draw({at(4, 4, 0.5f, 1, 1), at(8, 4, 0.5f, 1, 1), at(4, 8, 0.5f, 1, 1)}).result, 0);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // Top edge y = 4 and left edge x = 4 are in; the hypotenuse
            // x + y = 12 (a right edge) is out.
            const bool inside = x >= 4 && y >= 4 && x + y < 12;
            EXPECT_EQ(channel(pixel(x, y), 16), inside ? 255 : 0) << x << "," << y;
        }
}

// A rectangle whose right side is four times as far away: the parameter
// (0 on the left, 1 on the right) follows the perspective-correct curve
// across the screen, not the straight line.
TEST_F(RasterizerTest, ParametersInterpolatePerspectiveCorrect) {
    useTargets();
    usePrograms(PASS_VERTEX, PASS_PIXEL);
    clear(0, 0, 0, 0);
    const float nearW = 1.0f, farW = 4.0f;
    const Vertex tl = at(0, 0, 0.5f, nearW, 0, 0.5f), tr = at(W, 0, 0.5f, farW, 1, 0.5f);
    const Vertex bl = at(0, H, 0.5f, nearW, 0, 0.5f), br = at(W, H, 0.5f, farW, 1, 0.5f);
    ASSERT_EQ(draw({tl, tr, bl, bl, tr, br}).result, 0);
    for (int x = 0; x < W; ++x) {
        const double t = (x + 0.5) / W;  // screen-space fraction at the pixel centre
        const double u = (t / farW) / ((1 - t) / nearW + t / farW);
        for (int y : {0, 7, 15}) {
            const DWORD p = pixel(x, y);
            EXPECT_NEAR(channel(p, 16), u * 255, 1.0) << x << "," << y;
            EXPECT_NEAR(channel(p, 8), 128, 1.0);  // a constant stays constant
            EXPECT_EQ(channel(p, 24), 255);
        }
    }
    // The centre is well away from the affine value 0.5.
    EXPECT_LT(channel(pixel(8, 8), 16), 64);
}

// A slot whose shade-mode bit is clear takes the provoking vertex's value
// over the whole triangle: the first vertex, or the last in mode 1.
TEST_F(RasterizerTest, FlatSlotsTakeTheProvokingVertex) {
    useTargets();
    usePrograms(PASS_VERTEX, PASS_PIXEL);
    const std::vector<Vertex> triangle = {at(0, 0, 0.5f, 1, 1), at(16, 0, 0.5f, 1, 0.5f),
                                          at(0, 16, 0.5f, 1, 0)};
    struct Case {
        bool setMask;
        DWORD mask;
        int provoking;
        int red;  // at (2, 2); -1: interpolated
    } cases[] = {
        {false, 0, 0, -1}, {true, ~0u, 0, -1}, {true, ~1u, 0, 255},
        {true, ~1u, 1, 0}, {true, ~2u, 0, -1},
    };
    for (const Case& c : cases) {
        clear(0, 0, 0, 0);
        if (c.setMask) dv_shade_mode_mask(ctx_, c.mask);
        dv_provoking_mode(ctx_, c.provoking);
        ASSERT_EQ(draw(triangle).result, 0);
        // Interpolated: red = 1 - 0.5 u - v at the pixel centre (2.5, 2.5).
        const double smooth = (1 - 0.5 * 2.5 / 16 - 2.5 / 16) * 255;
        EXPECT_NEAR(channel(pixel(2, 2), 16), c.red < 0 ? smooth : c.red, 1.0)
            << c.mask << " " << c.provoking;
        EXPECT_EQ(channel(pixel(8, 6), 16), c.red < 0 ? channel(pixel(8, 6), 16) : c.red);
    }
}

// Depth: a nearer rectangle replaces, a farther one is hidden, the mask
// stops depth writes, and the stored depth is the viewport-mapped z in the
// surface's bits (the stencil byte of D24S8 kept).
TEST_F(RasterizerTest, DepthTestAndWrite) {
    useTargets(DV_FORMAT_ARGB8888, DV_FORMAT_D24S8);
    usePrograms(PASS_VERTEX, PASS_PIXEL);
    dv_clear_stencil(ctx_, 0x5A);
    dv_primitive_clear(ctx_, DV_CLEAR_STENCIL);
    clear(0, 0, 0, 1);
    dv_state_enables(ctx_, 4, 1);
    dv_depth_func(ctx_, 1);  // less
    dv_depth_range_normalized(ctx_, 0.0f, 1.0f);
    ASSERT_EQ(draw(rectangle(0, 0, 8, 8, 0.5f, 1)).result, 0);
    EXPECT_EQ(pixel(1, 1, depth_), 0x8000005Au);
    ASSERT_EQ(draw(rectangle(4, 4, 12, 12, 0.25f, 0, 1)).result, 0);  // nearer: in front
    ASSERT_EQ(draw(rectangle(0, 0, 16, 16, 0.75f, 0, 0, 1)).result,
              0);  // farther: behind, except where empty
    EXPECT_EQ(pixel(1, 1), 0xFFFF0000u);
    EXPECT_EQ(pixel(5, 5), 0xFF00FF00u);
    EXPECT_EQ(pixel(10, 10), 0xFF00FF00u);
    EXPECT_EQ(pixel(14, 14), 0xFF0000FFu);
    EXPECT_EQ(pixel(5, 5, depth_), 0x4000005Au);  // 0.25 x 0xFFFFFF rounded

    // Depth mask off: the test still applies, nothing is written to depth.
    dv_depth_mask(ctx_, 0);
    const std::vector<BYTE> depthBefore = snapshot(depth_);
    ASSERT_EQ(draw(rectangle(0, 0, 16, 16, 0.1f, 1, 1, 1)).result, 0);
    EXPECT_EQ(snapshot(depth_), depthBefore);
    EXPECT_EQ(pixel(14, 14), 0xFFFFFFFFu);

    // Equal against a D16 surface, and the depth range maps z.
    struct Case {
        int func;
        float z;
        bool drawn;
    } cases[] = {{2, 0.5f, true},  {2, 0.51f, false}, {5, 0.5f, false}, {6, 0.5f, true},
                 {4, 0.5f, false}, {0, 0.0f, false},  {7, 0.9f, true},  {3, 0.5f, true}};
    for (const Case& c : cases) {
        DvSurface* d16 = surface(DV_FORMAT_D16);
        ASSERT_EQ(dv_context_setrendertargets(ctx_, color_, d16, 0), 0);
        depth_ = d16;
        dv_depth_mask(ctx_, 1);
        dv_depth_func(ctx_, 7);
        clear(0, 0, 0, 0);
        dv_depth_range_normalized(ctx_, 0.5f, 1.0f);
        ASSERT_EQ(draw(rectangle(0, 0, 4, 4, 0.0f, 1)).result, 0);  // 0.5 after the range
        EXPECT_EQ(pixel(0, 0, d16), 0x8000u);                       // 0.5 x 65535 rounded
        dv_depth_range_normalized(ctx_, 0.0f, 1.0f);
        dv_clear_color(ctx_, 0, 0, 0, 0);
        dv_primitive_clear(ctx_, DV_CLEAR_COLOR);  // depth keeps 0.5
        dv_depth_func(ctx_, c.func);
        ASSERT_EQ(draw(rectangle(0, 0, 4, 4, c.z, 1)).result, 0);
        EXPECT_EQ(pixel(1, 1), c.drawn ? 0xFFFF0000u : 0u) << c.func << " " << c.z;
    }
}

// Alpha test: the alpha rounded to eight bits against the reference.
TEST_F(RasterizerTest, AlphaTestComparesEightBitAlpha) {
    useTargets();
    usePrograms(PASS_VERTEX, PASS_PIXEL);
    struct Case {
        int func;
        DWORD ref;
        float alpha;
        bool drawn;
    } cases[] = {
        {4, 127, 0.5f, true},    // 128 > 127
        {4, 128, 0.5f, false},   // 128 > 128
        {6, 128, 0.5f, true},    // 128 >= 128
        {1, 128, 0.5f, false},   // less
        {2, 0x180, 0.5f, true},  // only the low byte counts
        {0, 0, 1.0f, false},     // never
        {7, 255, 0.0f, true},    // always
        {5, 0, 0.0f, false},     // not equal
    };
    for (const Case& c : cases) {
        clear(0, 0, 0, 0);
        dv_state_enables(ctx_, 0x4000, 1);
        dv_alpha_func(ctx_, c.func);
        dv_alpha_ref(ctx_, c.ref);
        ASSERT_EQ(draw(rectangle(0, 0, W, H, 0.5f, 1, 0, 0, c.alpha)).result, 0);
        EXPECT_EQ(channel(pixel(3, 3), 16), c.drawn ? 255 : 0)
            << c.func << " " << c.ref << " " << c.alpha;
    }
    // Off: everything is drawn.
    clear(0, 0, 0, 0);
    dv_state_enables(ctx_, 0x4000, 0);
    dv_alpha_func(ctx_, 0);
    ASSERT_EQ(draw(rectangle(0, 0, W, H, 0.5f, 1)).result, 0);
    EXPECT_EQ(channel(pixel(3, 3), 16), 255);
}

// Blending with each factor and equation against a computed result.
TEST_F(RasterizerTest, BlendFactorsAndEquations) {
    useTargets();
    usePrograms(PASS_VERTEX, PASS_PIXEL);
    const float src[4] = {1.0f, 0.5f, 0.25f, 0.5f};
    const float dstFloat[4] = {0.2f, 0.4f, 0.6f, 0.8f};
    struct Case {
        int sf, df, sfa, dfa, eq, eqa;
    } cases[] = {
        {6, 7, 6, 7, 0, 0},   {1, 1, 1, 1, 0, 0},  {1, 1, 1, 1, 1, 1},   {1, 1, 1, 1, 4, 4},
        {1, 1, 1, 1, 2, 3},   {8, 0, 10, 0, 0, 0}, {10, 11, 0, 1, 0, 0}, {4, 5, 1, 0, 0, 0},
        {9, 16, 16, 9, 0, 0}, {0, 1, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        clear(dstFloat[0], dstFloat[1], dstFloat[2], dstFloat[3]);
        const DWORD before = pixel(2, 2);
        float dst[4];
        const int shifts[4] = {16, 8, 0, 24};
        for (int k = 0; k < 4; ++k) dst[k] = channel(before, shifts[k]) / 255.0f;
        dv_state_enables(ctx_, 1, 1);
        dv_blend_func(ctx_, c.sf, c.df, c.sfa, c.dfa);
        dv_blend_equation(ctx_, c.eq, c.eqa);
        ASSERT_EQ(draw(rectangle(0, 0, W, H, 0.5f, src[0], src[1], src[2], src[3])).result, 0);
        auto factor = [&](int f, int k) -> double {
            switch (f) {
                case 0: return 0;
                case 1: return 1;
                case 4: return src[k];
                case 5: return 1 - src[k];
                case 6: return src[3];
                case 7: return 1 - src[3];
                case 8: return dst[k];
                case 9: return 1 - dst[k];
                case 10: return dst[3];
                case 11: return 1 - dst[3];
                default: return k == 3 ? 1 : std::min<double>(src[3], 1 - dst[3]);
            }
        };
        for (int k = 0; k < 4; ++k) {
            const bool alpha = k == 3;
            const double s = src[k] * factor(alpha ? c.sfa : c.sf, k);
            const double d = dst[k] * factor(alpha ? c.dfa : c.df, k);
            double expected;
            switch (alpha ? c.eqa : c.eq) {
                case 1: expected = s - d; break;
                case 2: expected = std::min(src[k], dst[k]); break;
                case 3: expected = std::max(src[k], dst[k]); break;
                case 4: expected = d - s; break;
                default: expected = s + d;
            }
            expected = std::clamp(expected, 0.0, 1.0) * 255;
            EXPECT_NEAR(channel(pixel(2, 2), shifts[k]), expected, 1.0)
                << "factors " << c.sf << "," << c.df << "," << c.sfa << "," << c.dfa << " eq "
                << c.eq << "," << c.eqa << " channel " << k;
        }
    }
    // The colour mask keeps masked channels.
    clear(0, 0, 0, 0);
    dv_state_enables(ctx_, 1, 0);
    dv_color_mask(ctx_, 1, 0, 1, 0);
    ASSERT_EQ(draw(rectangle(0, 0, W, H, 0.5f, 1, 1, 1, 1)).result, 0);
    EXPECT_EQ(pixel(5, 5), 0x00FF00FFu);
}

// Colour writes round into 16-bit targets.
TEST_F(RasterizerTest, SixteenBitTargets) {
    usePrograms(PASS_VERTEX, PASS_PIXEL);
    struct Case {
        int format;
        float rgba[4];
        DWORD expected;
    } cases[] = {
        {DV_FORMAT_RGB565, {1.0f, 0.5f, 0.0f, 1.0f}, 0xFC00},
        {DV_FORMAT_RGBA4444, {0.0f, 1.0f, 0.2f, 0.4f}, 0x0F36},
        {DV_FORMAT_RGBA5551, {1.0f, 0.0f, 1.0f, 0.6f}, 0xF83F},
    };
    for (const Case& c : cases) {
        useTargets(c.format);
        ASSERT_EQ(
            draw(rectangle(0, 0, W, H, 0.5f, c.rgba[0], c.rgba[1], c.rgba[2], c.rgba[3])).result,
            0);
        EXPECT_EQ(pixel(4, 4), c.expected) << c.format;
    }
}

// Texture samples of stage 0: point sampling with wrap and clamp, bilinear
// between texel centres, and the 16-bit formats converted exactly.
TEST_F(RasterizerTest, TextureSampling) {
    useTargets();
    usePrograms(PASS_VERTEX, "ps\ndcl_resource:0|0x0A000000\nsample:0 r0, in0\nmov ec0, r0\nend\n");
    DvTexture* texture = dv_texture_alloc(1, 0);
    textures_.push_back(texture);
    const DWORD texels[4] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0x80FFFFFFu};
    ASSERT_EQ(dv_texture_loadimage(ctx_, texture, dv_texture_get2dimage(texture, 0), 0,
                                   DV_TEXFORMAT_ARGB8888, 2, 2, 1, 8, texels),
              0);
    const int stage = 0;
    ASSERT_EQ(dv_gpuprogram_loadsamplers(ctx_, 1, &stage, &texture), 0);

    struct Case {
        int address;  // states 3 and 4
        float extent;
        int x, y;
        DWORD expected;
    } cases[] = {
        {1, 1.0f, 2, 2, 0xFFFF0000u},  {1, 1.0f, 12, 2, 0xFF00FF00u},
        {1, 1.0f, 2, 12, 0xFF0000FFu}, {1, 1.0f, 12, 12, 0x80FFFFFFu},
        {1, 2.0f, 5, 1, 0xFF00FF00u},  {1, 2.0f, 9, 1, 0xFFFF0000u},    // wrapped
        {3, 2.0f, 9, 1, 0xFF00FF00u},  {3, 2.0f, 15, 15, 0x80FFFFFFu},  // clamped
        {2, 2.0f, 9, 1, 0xFF00FF00u},  {2, 2.0f, 13, 1, 0xFFFF0000u},   // mirrored
        {4, 2.0f, 9, 1, 0x00000000u},  {0, 2.0f, 9, 1, 0xFFFF0000u},    // border; unset wraps
    };
    for (const Case& c : cases) {
        clear(0, 0, 0, 0);
        dv_texture_setstate(texture, 3, c.address);
        dv_texture_setstate(texture, 4, c.address);
        ASSERT_EQ(draw(texturedQuad(c.extent)).result, 0) << lastDraw().error;
        EXPECT_EQ(pixel(c.x, c.y), c.expected)
            << c.address << " " << c.extent << " at " << c.x << "," << c.y;
    }

    // Bilinear, clamped: the pixel at u = v = 0.5 (between the four texel
    // centres) averages them; a pixel left of the first centre is that texel.
    dv_texture_setstate(texture, 0, 1);
    dv_texture_setstate(texture, 3, 3);
    dv_texture_setstate(texture, 4, 3);
    clear(0, 0, 0, 0);
    const Vertex tl = at(0, 0, 0.5f, 1, 0.5f - 1.0f / 32, 0.5f - 1.0f / 32);
    const Vertex tr = at(W, 0, 0.5f, 1, 0.5f + 1.0f / 32, 0.5f - 1.0f / 32);
    const Vertex bl = at(0, H, 0.5f, 1, 0.5f - 1.0f / 32, 0.5f + 1.0f / 32);
    const Vertex br = at(W, H, 0.5f, 1, 0.5f + 1.0f / 32, 0.5f + 1.0f / 32);
    ASSERT_EQ(draw({tl, tr, bl, bl, tr, br}).result, 0);
    // Pixel (7, 7) samples u = v = 0.5 - 1/32 x (1/16): nearly the middle.
    const DWORD middle = pixel(8, 8);
    EXPECT_NEAR(channel(middle, 16), (255 + 0 + 0 + 255) / 4.0, 3.0);
    EXPECT_NEAR(channel(middle, 8), (0 + 255 + 0 + 255) / 4.0, 3.0);
    EXPECT_NEAR(channel(middle, 0), (0 + 0 + 255 + 255) / 4.0, 3.0);
    EXPECT_NEAR(channel(middle, 24), (255 + 255 + 255 + 128) / 4.0, 3.0);

    // 16-bit texture formats: a single texel read exactly.
    struct Format {
        int format;
        WORD texel;
        DWORD expected;
    } formats[] = {
        {DV_TEXFORMAT_RGB565, 0xF81F, 0xFFFF00FFu},
        {DV_TEXFORMAT_RGBA4444, 0x0F0F, 0xFF00FF00u},
        {DV_TEXFORMAT_RGBA5551, 0x07C0, 0x0000FF00u},
    };
    dv_texture_setstate(texture, 0, 0);
    for (const Format& f : formats) {
        ASSERT_EQ(dv_texture_loadimage(ctx_, texture, dv_texture_get2dimage(texture, 0), 0,
                                       f.format, 1, 1, 1, 2, &f.texel),
                  0);
        clear(0, 0, 0, 0);
        ASSERT_EQ(draw(texturedQuad(1.0f)).result, 0);
        EXPECT_EQ(pixel(6, 6), f.expected) << f.format;
    }
}

// The level of detail picks the mip level: a chain of solid levels (red,
// green, blue, white) over a quad whose coordinates step `extent` x 8 / 16
// level-0 texels a pixel. Point mips take the nearest level, linear mips
// blend the two around it, no mips stay at level 0, the bias shifts the
// level, and pixels at the quad's far edges (whose neighbours lie outside
// it) choose as the inside ones do.
TEST_F(RasterizerTest, MipLevelsFollowTheLevelOfDetail) {
    useTargets();
    usePrograms(PASS_VERTEX, "ps\ndcl_resource:0|0x0A000000\nsample:0 r0, in0\nmov ec0, r0\nend\n");
    DvTexture* texture = dv_texture_alloc(1, 0);
    textures_.push_back(texture);
    const DWORD colours[4] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0xFFFFFFFFu};
    for (int level = 0; level < 4; ++level) {
        const int size = 8 >> level;
        const std::vector<DWORD> texels(std::size_t(size * size), colours[level]);
        ASSERT_EQ(dv_texture_loadimage(ctx_, texture, dv_texture_get2dimage(texture, level), level,
                                       DV_TEXFORMAT_ARGB8888, size, size, 1, DWORD(size) * 4,
                                       texels.data()),
                  0);
    }
    const int stage = 0;
    ASSERT_EQ(dv_gpuprogram_loadsamplers(ctx_, 1, &stage, &texture), 0);
    constexpr int POINT = 0, LINEAR = 1, NONE = 2;
    struct Case {
        const char* name;
        int mip;
        float extent;
        int bias;  // state 6, 1/32 units in ten bits
        DWORD expected;
    } cases[] = {
        {"magnified: level 0", POINT, 1.0f, 0, 0xFFFF0000u},
        {"one texel a pixel: level 0", POINT, 2.0f, 0, 0xFFFF0000u},
        {"two texels a pixel: level 1", POINT, 4.0f, 0, 0xFF00FF00u},
        {"four texels a pixel: level 2", POINT, 8.0f, 0, 0xFF0000FFu},
        {"beyond the chain: its last level", POINT, 64.0f, 0, 0xFFFFFFFFu},
        {"point rounds 1.4 down", POINT, 4.0f * 1.3195f, 0, 0xFF00FF00u},
        {"point rounds 1.6 up", POINT, 4.0f * 1.5157f, 0, 0xFF0000FFu},
        {"linear halfway between levels 1 and 2", LINEAR, 4.0f * 1.41421356f, 0, 0xFF008080u},
        {"no mips: level 0", NONE, 8.0f, 0, 0xFFFF0000u},
        {"bias +1", POINT, 4.0f, 32, 0xFF0000FFu},
        {"bias -1", POINT, 4.0f, 0x3E0, 0xFFFF0000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dv_texture_setstate(texture, 2, c.mip);
        dv_texture_setstate(texture, 6, c.bias);
        clear(0, 0, 0, 0);
        ASSERT_EQ(draw(texturedQuad(c.extent)).result, 0) << lastDraw().error;
        for (const auto& [x, y] : {std::pair{5, 5}, std::pair{W - 1, 3}, std::pair{3, H - 1}}) {
            const DWORD p = pixel(x, y);
            for (int shift : {16, 8, 0})
                EXPECT_NEAR(channel(p, shift), channel(c.expected, shift), 1.0)
                    << "at " << x << "," << y << ": 0x" << std::hex << p;
        }
    }
}

// The same rectangle as a list, a strip, a fan and indexed in both index
// sizes gives the same pixels.
TEST_F(RasterizerTest, StripsFansAndIndices) {
    useTargets();
    usePrograms(PASS_VERTEX, PASS_PIXEL);
    const Vertex a = at(3, 2, 0.5f, 1, 1, 0), b = at(13, 2, 0.5f, 1, 0, 1);
    const Vertex c = at(3, 12, 0.5f, 1, 0, 0, 1), d = at(13, 12, 0.5f, 1, 1, 1);
    clear(0, 0, 0, 0);
    ASSERT_EQ(draw({a, b, c, c, b, d}).pixelsWritten, 100);
    const std::vector<BYTE> reference = snapshot(color_);

    const uint16_t list16[6] = {0, 1, 2, 2, 1, 3};
    const uint32_t strip32[4] = {0, 1, 2, 3};
    struct Case {
        const char* name;
        std::vector<Vertex> vertices;
        int mode;
        const void* indices;
        std::size_t indexBytes;
        int indexSize, count;
    } cases[] = {
        {"strip", {a, b, c, d}, 5, nullptr, 0, 0, 4},
        {"fan", {b, d, c, a}, 6, nullptr, 0, 0, 4},  // the same diagonal b-c
        {"indexed list", {a, b, c, d}, 4, list16, sizeof list16, 0, 6},
        {"indexed strip", {a, b, c, d}, 5, strip32, sizeof strip32, 1, 4},
    };
    for (const Case& k : cases) {
        clear(0, 0, 0, 0);
        useVertices(k.vertices);
        if (k.indices) {
            const DvIndexSource source{k.indices, buffer(k.indices, k.indexBytes)};
            dv_primitive_drawelements(ctx_, k.mode, k.indexSize, &source, 0, k.count);
        } else {
            dv_primitive_drawarrays(ctx_, k.mode, 0, k.count);
        }
        EXPECT_EQ(lastDraw().result, 0) << k.name << ": " << lastDraw().error;
        EXPECT_EQ(lastDraw().trianglesDrawn, 2) << k.name;
        EXPECT_EQ(snapshot(color_), reference) << k.name;
    }
    // A start offset into the vertices and into the indices.
    clear(0, 0, 0, 0);
    useVertices({d, a, b, c, d});
    dv_primitive_drawarrays(ctx_, 5, 1, 4);
    EXPECT_EQ(snapshot(color_), reference);
    clear(0, 0, 0, 0);
    useVertices({a, b, c, d});
    const uint16_t offset16[8] = {3, 3, 0, 1, 2, 2, 1, 3};
    const DvIndexSource source{offset16, buffer(offset16, sizeof offset16)};
    dv_primitive_drawelements(ctx_, 4, 0, &source, 2, 6);
    EXPECT_EQ(snapshot(color_), reference);
}

// The pixels of the colour target whose colour is not 0, as (x, y) pairs
// in row order.
std::vector<std::pair<int, int>> litPixels(const DvSurface* s) {
    std::vector<std::pair<int, int>> lit;
    for (int y = 0; y < int(s->height); ++y)
        for (int x = 0; x < int(s->width); ++x) {
            DWORD v = 0;
            std::memcpy(&v, static_cast<const BYTE*>(s->memory) + y * s->pitch + x * 4, 4);
            if (v != 0) lit.emplace_back(x, y);
        }
    return lit;
}

std::vector<std::pair<int, int>> square(int x0, int y0, int x1, int y1) {
    std::vector<std::pair<int, int>> pixels;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) pixels.emplace_back(x, y);
    return pixels;
}

// A point covers the pixels whose centres lie in its square; a point
// outside the clip volume draws nothing.
TEST_F(RasterizerTest, PointsCoverTheirSquare) {
    useTargets();
    usePrograms(PASS_VERTEX, PASS_PIXEL);
    clear(0, 0, 0, 0);
    ASSERT_EQ(draw({at(4.5, 4.5, 0.5f, 1, 1), at(12, 3, 0.5f, 2, 0, 1)}, 0).result, 0);
    EXPECT_EQ(pixel(4, 4), 0xFFFF0000u);
    EXPECT_EQ(pixel(11, 2), 0xFF00FF00u);  // size 1 at a pixel corner: the pixel below right
    EXPECT_EQ(litPixels(color_).size(), 2u);

    dv_point_size(ctx_, 3.0f);
    clear(0, 0, 0, 0);
    const host::DvDrawRecord drawn =
        draw({at(8, 8, 0.5f, 1, 1), at(-4, 8, 0.5f, 1, 1), at(8, 8, 1.5f, 1, 1)}, 0);
    EXPECT_EQ(drawn.result, 0);
    EXPECT_EQ(drawn.trianglesDrawn, 1);  // the ones left of and behind the volume are dropped
    EXPECT_EQ(litPixels(color_), square(6, 6, 8, 8));  // centres 6.5, 7.5, 8.5 in [6.5, 9.5)
}

// Lines: the pixels along the major axis from the first end, within half
// the width across it; the last end's pixel only with the last-pixel
// enable; strips meet without overlap; parameters interpolate.
TEST_F(RasterizerTest, LinesAndStrips) {
    useTargets();
    usePrograms(PASS_VERTEX, PASS_PIXEL);
    clear(0, 0, 0, 0);
    ASSERT_EQ(draw({at(2.5, 4.5, 0.5f, 1, 1), at(9.5, 4.5, 0.5f, 1, 1)}, 1).result, 0);
    EXPECT_EQ(litPixels(color_), square(2, 4, 8, 4));
    dv_state_enables(ctx_, 0x8000, 1);
    clear(0, 0, 0, 0);
    ASSERT_EQ(draw({at(2.5, 4.5, 0.5f, 1, 1), at(9.5, 4.5, 0.5f, 1, 1)}, 1).result, 0);
    EXPECT_EQ(litPixels(color_), square(2, 4, 9, 4));
    dv_state_enables(ctx_, 0x8000, 0);

    // Width 3 covers the rows within 1.5 of the line; a steep line runs
    // along y.
    dv_line_width(ctx_, 3.0f);
    clear(0, 0, 0, 0);
    ASSERT_EQ(draw({at(2.5, 4.5, 0.5f, 1, 1), at(9.5, 4.5, 0.5f, 1, 1)}, 1).result, 0);
    EXPECT_EQ(litPixels(color_), square(2, 3, 8, 5));
    dv_line_width(ctx_, 1.0f);
    clear(0, 0, 0, 0);
    ASSERT_EQ(draw({at(3.5, 1.5, 0.5f, 1, 1), at(3.5, 6.5, 0.5f, 1, 1)}, 1).result, 0);
    EXPECT_EQ(litPixels(color_), square(3, 1, 3, 5));

    // A strip of two segments: 7 + 7 pixels, the corner once (additive
    // blending would show a pixel drawn twice).
    dv_state_enables(ctx_, 1, 1);
    dv_blend_func(ctx_, 1, 1, 1, 1);
    clear(0, 0, 0, 0);
    const host::DvDrawRecord strip = draw(
        {at(2.5, 2.5, 0.5f, 1, 0.25f), at(9.5, 2.5, 0.5f, 1, 0.25f), at(9.5, 9.5, 0.5f, 1, 0.25f)},
        3);
    EXPECT_EQ(strip.result, 0);
    EXPECT_EQ(strip.pixelsWritten, 14);
    EXPECT_EQ(channel(pixel(9, 2), 16), 64);
    dv_state_enables(ctx_, 1, 0);

    // Red runs from 0 at the first end to 1 at the last along the line.
    clear(0, 0, 0, 0);
    ASSERT_EQ(draw({at(0.5, 8.5, 0.5f, 1, 0), at(8.5, 8.5, 0.5f, 1, 1)}, 1).result, 0);
    EXPECT_EQ(channel(pixel(4, 8), 16), 128);
    EXPECT_EQ(channel(pixel(2, 8), 16), 64);
    // A line clipped at the volume's side keeps its pixels up to the edge.
    clear(0, 0, 0, 0);
    ASSERT_EQ(draw({at(12.5, 12.5, 0.5f, 1, 1), at(40.5, 12.5, 0.5f, 1, 1)}, 1).result, 0);
    EXPECT_EQ(litPixels(color_), square(12, 12, 15, 12));
}

// Stencil: the test against the reference under the value mask, the fail,
// depth-fail and pass operations through the write mask, each face its own.
TEST_F(RasterizerTest, StencilTestAndOperations) {
    useTargets(DV_FORMAT_ARGB8888, DV_FORMAT_D24S8);
    usePrograms(PASS_VERTEX, PASS_PIXEL);
    auto stencil = [&](int x, int y) { return int(pixel(x, y, depth_) & 0xFF); };
    auto setFace = [&](int face, int func, int ref, DWORD mask, DWORD write, int fail, int zfail,
                       int pass) {
        // Face 2: both faces, as the driver sends them.
        for (int f : {0, 1}) {
            if (face != 2 && f != face) continue;
            dv_stencil_func(ctx_, f, func, ref, mask);
            dv_stencil_mask(ctx_, f, write);
            dv_stencil_op(ctx_, f, fail, zfail, pass);
        }
    };
    dv_clear_stencil(ctx_, 0);
    dv_primitive_clear(ctx_, DV_CLEAR_STENCIL);
    clear(0, 0, 0, 0);
    dv_state_enables(ctx_, 256, 1);
    // Mark a rectangle with 3 (replace), then draw only where it is 3.
    setFace(2, 7, 3, 0xFF, 0xFF, 0, 0, 2);
    ASSERT_EQ(draw(rectangle(4, 4, 8, 8, 0.5f, 1)).result, 0);
    EXPECT_EQ(stencil(5, 5), 3);
    EXPECT_EQ(stencil(1, 1), 0);
    clear(0, 0, 0, 0);
    setFace(2, 2, 3, 0xFF, 0xFF, 0, 0, 0);
    ASSERT_EQ(draw(rectangle(0, 0, 16, 16, 0.5f, 0, 1)).result, 0);
    EXPECT_EQ(litPixels(color_), square(4, 4, 7, 7));

    // The value mask: 0x13 under mask 0x3 equals 3.
    clear(0, 0, 0, 0);
    setFace(2, 2, 0x13, 0x3, 0xFF, 0, 0, 0);
    ASSERT_EQ(draw(rectangle(0, 0, 16, 16, 0.5f, 0, 1)).result, 0);
    EXPECT_EQ(litPixels(color_).size(), 16u);

    // Fail increments (clamped), pass inverts through write mask 0x0F.
    setFace(2, 2, 3, 0xFF, 0x0F, 3, 0, 5);
    ASSERT_EQ(draw(rectangle(0, 0, 16, 16, 0.5f, 0, 1)).result, 0);
    EXPECT_EQ(stencil(1, 1), 1);     // failed: 0 + 1
    EXPECT_EQ(stencil(5, 5), 0x0C);  // passed: ~3 & 0x0F
    // Depth failure runs its own operation: decrement and wrap.
    dv_state_enables(ctx_, 4, 1);
    dv_depth_func(ctx_, 0);  // never
    setFace(2, 7, 0, 0xFF, 0xFF, 0, 7, 1);
    ASSERT_EQ(draw(rectangle(0, 0, 2, 2, 0.5f, 0, 1)).result, 0);
    EXPECT_EQ(stencil(1, 1), 0);
    ASSERT_EQ(draw(rectangle(0, 0, 2, 2, 0.5f, 0, 1)).result, 0);
    EXPECT_EQ(stencil(1, 1), 0xFF);
    dv_state_enables(ctx_, 4, 0);

    // The rectangles run clockwise on the screen: back faces with front
    // face 0, which take the back face's state, front faces with 1.
    setFace(0, 7, 9, 0xFF, 0xFF, 0, 0, 2);
    setFace(1, 7, 6, 0xFF, 0xFF, 0, 0, 2);
    ASSERT_EQ(draw(rectangle(10, 10, 14, 14, 0.5f, 1)).result, 0);
    EXPECT_EQ(stencil(11, 11), 6);
    dv_front_face(ctx_, 1);
    ASSERT_EQ(draw(rectangle(10, 10, 14, 14, 0.5f, 1)).result, 0);
    EXPECT_EQ(stencil(11, 11), 9);
    dv_front_face(ctx_, 0);
    // Without the enable nothing is tested or written.
    dv_state_enables(ctx_, 256, 0);
    const std::vector<BYTE> before = snapshot(depth_);
    setFace(2, 0, 0, 0xFF, 0xFF, 1, 1, 1);
    clear(0, 0, 0, 0);
    ASSERT_EQ(draw(rectangle(0, 0, 16, 16, 0.5f, 1)).result, 0);
    EXPECT_EQ(litPixels(color_).size(), 256u);
    EXPECT_EQ(snapshot(depth_), before);
}

// Polygon offset: the bias in steps of the depth surface, the slope factor
// times the depth's larger step per pixel; triangles only.
TEST_F(RasterizerTest, PolygonOffsetMovesTheDepthTest) {
    useTargets(DV_FORMAT_ARGB8888, DV_FORMAT_D16);
    usePrograms(PASS_VERTEX, PASS_PIXEL);
    clear(0, 0, 0, 0);
    dv_state_enables(ctx_, 4, 1);
    dv_depth_func(ctx_, 1);  // less
    ASSERT_EQ(draw(rectangle(0, 0, 8, 8, 0.5f, 1)).result, 0);
    // The same depth fails less; one step nearer passes.
    ASSERT_EQ(draw(rectangle(0, 0, 8, 8, 0.5f, 0, 1)).pixelsWritten, 0);
    dv_state_enables(ctx_, 16, 1);
    dv_polygon_offset(ctx_, 0.0f, -1.0f);
    ASSERT_EQ(draw(rectangle(0, 0, 8, 8, 0.5f, 0, 1)).pixelsWritten, 64);
    EXPECT_EQ(pixel(3, 3, depth_), 0x8000u - 1);
    // Lines take no offset.
    ASSERT_EQ(
        draw({at(0.5, 2.5, 0.5f, 1, 0, 0, 1), at(7.5, 2.5, 0.5f, 1, 0, 0, 1)}, 1).pixelsWritten, 0);
    // A slope of 1/16 per pixel in x: factor -2 moves it two such steps nearer.
    clear(0, 0, 0, 0);
    dv_polygon_offset(ctx_, 0.0f, 0.0f);
    ASSERT_EQ(draw(rectangle(0, 0, 16, 16, 0.5f, 1)).result, 0);
    const Vertex l0 = at(0, 0, 0.5f, 1, 0, 1), r0 = at(16, 0, 1.5f, 1, 0, 1);
    const Vertex l1 = at(0, 16, 0.5f, 1, 0, 1), r1 = at(16, 16, 1.5f, 1, 0, 1);
    ASSERT_EQ(draw({l0, r0, l1, l1, r0, r1}).pixelsWritten, 0);  // never nearer than 0.5
    dv_polygon_offset(ctx_, -2.0f, 0.0f);
    const host::DvDrawRecord sloped = draw({l0, r0, l1, l1, r0, r1});
    EXPECT_EQ(sloped.pixelsWritten, 2 * 16);  // z < 0.5 only within 2/16 of the left side
    EXPECT_EQ(channel(pixel(1, 5), 8), 255);
    EXPECT_EQ(channel(pixel(2, 5), 8), 0);
}

// Cylindrical wrapping: a wrapped component runs the short way round.
TEST_F(RasterizerTest, WrapModeMaskWrapsTheShortWayRound) {
    useTargets();
    usePrograms(PASS_VERTEX, PASS_PIXEL);
    const std::vector<Vertex> line = {at(0.5, 8.5, 0.5f, 1, 0.8f, 0.8f),
                                      at(8.5, 8.5, 0.5f, 1, 0.2f, 0.2f)};
    clear(0, 0, 0, 0);
    ASSERT_EQ(draw(line, 1).result, 0);
    EXPECT_EQ(channel(pixel(4, 8), 16), 128);  // red: 0.8 down to 0.2
    EXPECT_EQ(channel(pixel(4, 8), 8), 128);
    dv_wrap_mode_mask(ctx_, 0, 0x1);  // slot 0, component x
    clear(0, 0, 0, 0);
    ASSERT_EQ(draw(line, 1).result, 0);
    EXPECT_EQ(channel(pixel(4, 8), 16), 255);  // 0.8 up to 1.2: 1.0 halfway
    EXPECT_EQ(channel(pixel(4, 8), 8), 128);   // green is not wrapped
    // Triangles too.
    std::vector<Vertex> quad = rectangle(0, 0, 16, 16, 0.5f, 0.9f);
    for (int i : {1, 4, 5}) quad[std::size_t(i)].parameter[0] = 0.1f;  // the right side
    clear(0, 0, 0, 0);
    ASSERT_EQ(draw(quad).result, 0);
    EXPECT_EQ(channel(pixel(8, 8), 16), 255);  // 0.9 up to 1.1
    dv_wrap_mode_mask(ctx_, 0, 0);
    ASSERT_EQ(draw(quad).result, 0);
    EXPECT_EQ(channel(pixel(8, 8), 16), 121);  // 0.9 down to 0.1: 0.475 at 8.5 / 16
}

// Culling by winding and the front-face setting.
TEST_F(RasterizerTest, CullingByWinding) {
    useTargets();
    usePrograms(PASS_VERTEX, PASS_PIXEL);
    // Clockwise on screen (y down): top-left, top-right, bottom-left.
    const std::vector<Vertex> clockwise = {at(2, 2, 0.5f, 1, 1), at(12, 2, 0.5f, 1, 1),
                                           at(2, 12, 0.5f, 1, 1)};
    const std::vector<Vertex> counter = {clockwise[0], clockwise[2], clockwise[1]};
    struct Case {
        int enable, cull, front;
        bool clockwiseDrawn, counterDrawn;
    } cases[] = {
        {0, 1, 0, true, true},  {1, 1, 0, false, true},  {1, 1, 1, true, false},
        {1, 0, 0, true, false}, {1, 2, 0, false, false},
    };
    for (const Case& c : cases) {
        dv_state_enables(ctx_, 2, c.enable);
        dv_cull_face(ctx_, c.cull);
        dv_front_face(ctx_, c.front);
        for (bool cw : {true, false}) {
            clear(0, 0, 0, 0);
            ASSERT_EQ(draw(cw ? clockwise : counter).result, 0);
            EXPECT_EQ(channel(pixel(4, 4), 16), (cw ? c.clockwiseDrawn : c.counterDrawn) ? 255 : 0)
                << c.enable << " " << c.cull << " " << c.front << " " << cw;
        }
    }
}

// A triangle with one vertex behind the eye (w < 0): only its visible part
// is drawn, which lies on the far side of the edge between the two visible
// vertices, inside the cone the hidden vertex's mirror image spans.
TEST_F(RasterizerTest, ClipsAtTheEyePlane) {
    useTargets();
    usePrograms(PASS_VERTEX, PASS_PIXEL);
    clear(0, 0, 0, 0);
    // A and B in front; C = -D, where D projects to the window point (8, 2).
    const Vertex a = at(4, 8, 0.5f, 1, 1), b = at(12, 8, 0.5f, 1, 1);
    Vertex c = at(8, 2, 0.5f, 1, 1);
    for (float& p : c.position) p = -p;
    const host::DvDrawRecord d = draw({a, b, c});
    ASSERT_EQ(d.result, 0) << d.error;
    EXPECT_GT(d.pixelsWritten, 0);
    auto cross = [](double ox, double oy, double ax, double ay, double px, double py) {
        return (ax - ox) * (py - oy) - (ay - oy) * (px - ox);
    };
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const double px = x + 0.5, py = y + 0.5;
            // Inside: below the line y = 8, between the rays from (8, 2)
            // through A and through B.
            const double ea = cross(8, 2, 4, 8, px, py), eb = cross(8, 2, 12, 8, px, py);
            const double margin = 8.0;  // stay a pixel away from every edge
            const bool inside = py > 8.5 && ea < -margin && eb > margin;
            const bool outside = py < 7.5 || ea > margin || eb < -margin;
            if (inside) {
                EXPECT_EQ(channel(pixel(x, y), 16), 255) << x << "," << y;
            }
            if (outside) {
                EXPECT_EQ(pixel(x, y), 0u) << x << "," << y;
            }
        }
}

// A triangle far larger than the target is cut at the target's edges; the
// viewport and the scissor limit the pixels too.
TEST_F(RasterizerTest, ClipsToTargetViewportAndScissor) {
    useTargets();
    usePrograms(PASS_VERTEX, PASS_PIXEL);
    const std::vector<Vertex> huge = {at(-100, -100, 0.5f, 1, 1), at(400, -100, 0.5f, 1, 1),
                                      at(-100, 400, 0.5f, 1, 1)};
    clear(0, 0, 0, 0);
    ASSERT_EQ(draw(huge).pixelsWritten, W * H);
    // A smaller target than the viewport: only the target.
    DvSurface* small = surface(DV_FORMAT_ARGB8888, 5, 3);
    ASSERT_EQ(dv_context_setrendertargets(ctx_, small, nullptr, 0), 0);
    EXPECT_EQ(draw(huge).pixelsWritten, 15);
    ASSERT_EQ(dv_context_setrendertargets(ctx_, color_, nullptr, 0), 0);

    struct Case {
        int viewport[4];
        int scissorOn;
        int scissor[4];
        int left, top, right, bottom;
    } cases[] = {
        {{4, 2, 8, 6}, 0, {0, 0, 16, 16}, 4, 2, 12, 8},
        {{0, 0, 16, 16}, 1, {3, 5, 4, 2}, 3, 5, 7, 7},
        {{4, 2, 8, 6}, 1, {0, 0, 6, 6}, 4, 2, 6, 6},
        {{-8, -8, 40, 40}, 1, {10, 12, 100, 100}, 10, 12, 16, 16},
    };
    for (const Case& c : cases) {
        clear(0, 0, 0, 0);
        dv_viewport(ctx_, 0, c.viewport[0], c.viewport[1], c.viewport[2], c.viewport[3]);
        dv_scissor(ctx_, c.scissorOn, c.scissor[0], c.scissor[1], c.scissor[2], c.scissor[3]);
        // The rectangle over the whole viewport in clip space.
        const Vertex tl = {{-1, 1, 0.5f, 1}, {1, 0, 0, 1}}, tr = {{1, 1, 0.5f, 1}, {1, 0, 0, 1}};
        const Vertex bl = {{-1, -1, 0.5f, 1}, {1, 0, 0, 1}}, br = {{1, -1, 0.5f, 1}, {1, 0, 0, 1}};
        ASSERT_EQ(draw({tl, tr, bl, bl, tr, br}).result, 0);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const bool inside = x >= c.left && x < c.right && y >= c.top && y < c.bottom;
                EXPECT_EQ(pixel(x, y), inside ? 0xFFFF0000u : 0u)
                    << "viewport " << c.viewport[0] << " at " << x << "," << y;
            }
    }
}

// Every failure answers -1 with its reason in the record and on the trace
// line, and leaves the target as it was.
TEST_F(RasterizerTest, FailedDrawsReportAndWriteNothing) {
    useTargets(DV_FORMAT_ARGB8888, DV_FORMAT_D16);
    const std::vector<Vertex> quad = rectangle(0, 0, W, H, 0.5f, 1);
    const uint16_t indices[3] = {0, 1, 2};
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> drawIt;
        const char* error;  // a part of the message
    };
    auto arrays = [&](int mode, int start, int count) {
        return [=, this] {
            useVertices(quad);
            dv_primitive_drawarrays(ctx_, mode, start, count);
        };
    };
    auto standard = [&] { usePrograms(PASS_VERTEX, PASS_PIXEL); };
    const std::vector<BYTE> garbage(48, 0xFF);
    const Case cases[] = {
        {"no executable", [] {}, arrays(4, 0, 6), "no executable loaded"},
        {"no linker data",
         [&] {
             bindBinaries(compile(PASS_VERTEX, vertexConstants_),
                          compile(PASS_PIXEL, pixelConstants_));
             dv_gpuprogram_loadexecutable(ctx_, program_, 1);
         },
         arrays(4, 0, 6), "no linker data"},
        {"bad vertex program",
         [&] {
             standard();
             bindBinaries(garbage, compile(PASS_PIXEL, pixelConstants_));
         },
         arrays(4, 0, 6), "vertex program: "},
        {"bad pixel program",
         [&] {
             standard();
             bindBinaries(compile(PASS_VERTEX, vertexConstants_), garbage);
         },
         arrays(4, 0, 6), "pixel program: "},
        {"no pixel binary",
         [&] {
             standard();
             bindBinaries(compile(PASS_VERTEX, vertexConstants_), {});
         },
         arrays(4, 0, 6), "no pixel program binary"},
        {"fetch past the buffer", standard, arrays(4, 3, 6), "outside its buffer"},
        {"unknown mode", standard, arrays(9, 0, 6), "unknown primitive mode 9"},
        {"negative count", standard, arrays(4, 0, -3), "vertex range"},
        {"no fetch table",
         [&] {
             standard();
             linker_.vertexFetches = nullptr;
             dv_gpuprogram_setlinkerdata(ctx_, program_, &linker_);
         },
         arrays(4, 0, 6), "without a fetch table"},
        {"fetch constant not in the table",
         [&] {
             standard();
             fetchTable_[1][0] = -1;
         },
         arrays(4, 0, 6), "fetch constant 1 has no entry"},
        {"input without an element", standard,
         [&] {
             useVertices(quad);
             int map[DV_ATTRIBUTE_MAP_ENTRIES];
             for (int& m : map) m = -1;
             map[0] = 0;
             DvVertexElement* list[1] = {&elements_[0]};
             dv_primitive_attachvbos(ctx_, elements_[0].buffer, list, map);
             dv_primitive_drawarrays(ctx_, 4, 0, 6);
         },
         "vertex input 1 has no attached element"},
        {"too many constant records",
         [&] {
             standard();
             linker_.pixelConstantCount = 100000;
             dv_gpuprogram_setlinkerdata(ctx_, program_, &linker_);
         },
         arrays(4, 0, 6), "constant records"},
        {"unknown blend factor",
         [&] {
             standard();
             dv_state_enables(ctx_, 1, 1);
             dv_blend_func(ctx_, 3, 0, 1, 0);
         },
         arrays(4, 0, 6), "unknown blend factor 3"},
        {"indices past the index buffer", standard,
         [&] {
             useVertices(quad);
             const DvIndexSource source{indices, buffer(indices, sizeof indices)};
             dv_primitive_drawelements(ctx_, 4, 0, &source, 1, 3);
         },
         "outside the index buffer"},
        {"bad index size", standard,
         [&] {
             useVertices(quad);
             const DvIndexSource source{indices, buffer(indices, sizeof indices)};
             dv_primitive_drawelements(ctx_, 4, 2, &source, 0, 3);
         },
         "index size 2"},
        {"no index buffer", standard,
         [&] {
             useVertices(quad);
             const DvIndexSource source{indices, nullptr};
             dv_primitive_drawelements(ctx_, 4, 0, &source, 0, 3);
         },
         "no live index buffer"},
        {"index past the vertices", standard,
         [&] {
             useVertices(quad);
             const uint16_t far[3] = {0, 1, 600};
             const DvIndexSource source{far, buffer(far, sizeof far)};
             dv_primitive_drawelements(ctx_, 4, 0, &source, 0, 3);
         },
         "outside its buffer"},
        {"sampler without a texture",
         [&] {
             usePrograms(PASS_VERTEX,
                         "ps\ndcl_resource:0|0x0A000000\nsample:0 r0, in0\nmov ec0, r0\nend\n");
         },
         arrays(4, 0, 6), "no texture for sampler 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh program object and state for each case.
        dv_gpuprogram_free(ctx_, program_);
        program_ = dv_gpuprogram_alloc(ctx_);
        for (auto& entry : fetchTable_) {
            const int32_t unused[7] = {-1, 0, 0, 0, 1, 2, 3};
            std::memcpy(entry, unused, sizeof unused);
        }
        linker_ = {};
        dv_state_enables(ctx_, 1, 0);
        dv_state_enables(ctx_, 4, 1);
        dv_depth_func(ctx_, 7);
        clear(0.25f, 0.5f, 0.75f, 1.0f, 0.75f);
        c.arrange();
        const std::vector<BYTE> colour = snapshot(color_), depth = snapshot(depth_);
        c.drawIt();
        const host::DvDrawRecord d = lastDraw();
        EXPECT_EQ(d.result, -1);
        EXPECT_NE(d.error.find(c.error), std::string::npos) << d.error;
        EXPECT_EQ(d.pixelsWritten, 0);
        const std::string line = lastTraceLine();
        EXPECT_NE(line.find(" -> -1 ("), std::string::npos) << line;
        EXPECT_NE(line.find(c.error), std::string::npos) << line;
        EXPECT_EQ(snapshot(color_), colour);
        EXPECT_EQ(snapshot(depth_), depth);
    }
}

// A pixel program that fails only on some pixels (it samples a missing
// texture on the right half) fails the draw after the left half was
// shaded: the pixels already written are put back. (The compiler places
// this program's input in R1: the vertex program fills slots 0 and 1 alike.)
TEST_F(RasterizerTest, PixelFailureMidDrawPutsEverythingBack) {
    useTargets(DV_FORMAT_ARGB8888, DV_FORMAT_D16);
    usePrograms(
        "vs\ndcl_vinput:0 v0\ndcl_vinput:1 v1\nmov ep0, v0\nmov intex0, v1\n"
        "mov intex1, v1\nend\n",
        "ps\ndcl_resource:0|0x0A000000\nmov r0, in0\n"
        "ifc:2 in0.x, c0.x\nsample:0 r0, in0\nendif\nmov ec0, r0\nend\n");
    const float half[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    ASSERT_EQ(dv_gpuprogram_loadconstants(ctx_, 0, 1, 0, 4, 1, half), 0);
    clear(0, 0, 0, 0, 1.0f);
    dv_state_enables(ctx_, 4, 1);
    dv_depth_func(ctx_, 1);
    const std::vector<BYTE> colour = snapshot(color_), depth = snapshot(depth_);
    // Parameter x runs 0 to 1 from left to right.
    const Vertex tl = at(0, 0, 0.5f, 1, 0), tr = at(W, 0, 0.5f, 1, 1);
    const Vertex bl = at(0, H, 0.5f, 1, 0), br = at(W, H, 0.5f, 1, 1);
    const host::DvDrawRecord d = draw({tl, tr, bl, bl, tr, br});
    EXPECT_EQ(d.result, -1);
    EXPECT_NE(d.error.find("no texture for sampler 0"), std::string::npos) << d.error;
    EXPECT_EQ(snapshot(color_), colour);
    EXPECT_EQ(snapshot(depth_), depth);
    // The left half alone draws.
    const Vertex tm = at(W / 2 - 1, 0, 0.5f, 1, 0.3f), bm = at(W / 2 - 1, H, 0.5f, 1, 0.3f);
    const host::DvDrawRecord left = draw({tl, tm, bl, bl, tm, bm});
    EXPECT_EQ(left.result, 0) << left.error;
    EXPECT_EQ(left.pixelsWritten, (W / 2 - 1) * H);
}

}  // namespace
