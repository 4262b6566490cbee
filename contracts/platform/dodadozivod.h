// dodadozivod: the GPU vendor's render backend, as the 3D driver calls it.
//
// The stand-in keeps real state: contexts with their render targets and
// fixed-function state, surfaces with pixel memory (pitch = width × bytes
// per pixel), textures with levels, vertex and index buffers with a backend
// copy of the client data, and GPU programs. It really performs
// dv_primitive_clear (colour, depth and stencil of the bound targets,
// within the scissor rectangle when the scissor is on, honouring the colour
// and depth write masks; the viewport does not limit a clear),
// dv_blt3d (copies, format conversion, nearest or bilinear scaling) and
// dv_resolve (a surface given a native window memory other than its own is
// copied there). Draws run the bound vertex and pixel programs on the
// Varrow microcode interpreter and rasterise triangles into the bound
// surfaces. Process-vertices is recorded only. Microcode, constants,
// samplers, linker data and draw arguments are kept for tests
// (host::dvProgramInfo, host::dvContextInfo).
//
// Handles are checked against the live objects before use; a call with a
// stale or foreign handle does nothing and answers its failure value. One
// line per call goes to host::trace("dv"), objects numbered #1, #2, ... in
// creation order (numbering restarts whenever no backend object is alive).
// Every call that answers an object, a status or memory (all but the void
// state setters and dv_vbo_cache_valid) has a failure point of its own name
// ("dv_surface_alloc", "dv_vbo_cache_buffer", "dv_surface_lock", ...): a
// failing call answers null or -1 and changes nothing.
#pragma once

#include <string>
#include <vector>

#include "contracts/platform/libvesk.h"
#include "contracts/platform/rerovavizi.h"
#include "contracts/platform/trace.h"
#include "contracts/platform/types.h"
#include "common/Abi.h"

struct DvContext;
struct DvTexture;
struct DvImage;
struct DvBuffer;
struct DvProgram;

// Surface formats (dv_surface_alloc). Colour channel masks of the pixel
// words: RGB565 0xF800/0x7E0/0x1F; RGBA4444 red 0xF000, green 0xF00,
// blue 0xF0, alpha 0xF; RGBA5551 red 0xF800, green 0x7C0, blue 0x3E,
// alpha 0x1; ARGB8888 alpha 0xFF000000, red 0xFF0000, green 0xFF00, blue
// 0xFF. Depth formats keep depth in the high bits: D16 16 bits; D24X8 and
// D24S8 24 bits of depth over 8 bits (the stencil of D24S8).
constexpr int DV_FORMAT_RGB565 = 1;
constexpr int DV_FORMAT_RGBA4444 = 3;
constexpr int DV_FORMAT_RGBA5551 = 5;
constexpr int DV_FORMAT_ARGB8888 = 8;
constexpr int DV_FORMAT_D16 = 11;
constexpr int DV_FORMAT_D24X8 = 12;
constexpr int DV_FORMAT_D24S8 = 13;

// Texture formats (dv_texture_loadimage), same channel layouts.
constexpr int DV_TEXFORMAT_RGB565 = 3;
constexpr int DV_TEXFORMAT_RGBA4444 = 5;
constexpr int DV_TEXFORMAT_RGBA5551 = 7;
constexpr int DV_TEXFORMAT_ARGB8888 = 10;

// dv_primitive_clear mask bits.
constexpr DWORD DV_CLEAR_COLOR = 1;
constexpr DWORD DV_CLEAR_DEPTH = 2;
constexpr DWORD DV_CLEAR_STENCIL = 4;

constexpr int DV_MAX_TEXTURE_LEVELS = 16;
constexpr int DV_MAX_SHADER_BINARIES = 8;
constexpr int DV_ATTRIBUTE_MAP_ENTRIES = 16;
// Constant registers per stage (4 floats each).
constexpr int DV_MAX_CONSTANT_REGISTERS = 1024;

// A surface: the backend's record, which callers may read.
struct DvSurface {
    DWORD format;  // DV_FORMAT_*
    DWORD width;
    DWORD height;
    DWORD pitch;   // bytes per row
    void* memory;  // pitch × height bytes
    DWORD bytesPerPixel;
};
ZEL_LAYOUT_CHECK(sizeof(DvSurface) == 24);
static_assert(offsetof(DvSurface, pitch) == 12 && offsetof(DvSurface, memory) == 16);

// A vertex element (36 bytes), handed to the backend by pointer.
struct DvVertexElement {
    DWORD type;               // 4 float, 5 16.16 fixed, 1 unsigned byte
    DWORD bytesPerComponent;  // 4 or 1
    DWORD componentCount;
    DWORD stride;      // bytes
    DWORD normalized;  // 1 for colours
    DWORD swizzle;     // 2 bits per component: 0xE4 x,y,z,w; 0xC6 z,y,x,w
    DWORD unused;
    DWORD offset;  // byte offset within the vertex
    DvBuffer* buffer;
};
ZEL_LAYOUT_CHECK(sizeof(DvVertexElement) == 36);
static_assert(offsetof(DvVertexElement, offset) == 28 && offsetof(DvVertexElement, buffer) == 32);

// The index source of dv_primitive_drawelements.
struct DvIndexSource {
    const void* cpuCopy;
    DvBuffer* buffer;
};
ZEL_LAYOUT_CHECK(sizeof(DvIndexSource) == 8);

// The linker data of a GPU program (dv_gpuprogram_setlinkerdata): where the
// bound vertex program, its position variant and the pixel program keep the
// tables the backend reads, with their counts and summaries. The per-binary
// pairs hold the variant's entry, then the vertex program's (binaries 0 and
// 1 of dv_gpuprogram_setshaderbinary). The table addresses are real
// pointers: 224 bytes of 32-bit words on the phone, wider in the 64-bit build.
struct DvLinkerData {
    const void* vertexStreams;  // VERTEX_STREAM_ENTRIES stream entries
    DWORD vertexStreamCount;
    DWORD reserved2[6];
    const void* vertexConstants;  // driver constant records
    DWORD vertexConstantCount;
    const void* binaryConstants[2];
    DWORD binaryConstantCounts[2];
    const void* pixelConstants;
    DWORD pixelConstantCount;
    DWORD vertexSummary[5];
    DWORD binarySummaries[2][5];
    DWORD pixelSummary[7];
    DWORD reserved38[12];
    const void* vertexFetches;  // fetch entries
    DWORD vertexLinkCount;
    const void* binaryFetches[2];
    DWORD binaryLinkCounts[2];
};
ZEL_LAYOUT_CHECK(sizeof(DvLinkerData) == 224);
ZEL_LAYOUT_CHECK(offsetof(DvLinkerData, vertexConstants) == 32 &&
                 offsetof(DvLinkerData, pixelConstants) == 56);
ZEL_LAYOUT_CHECK(offsetof(DvLinkerData, vertexSummary) == 64 &&
                 offsetof(DvLinkerData, pixelSummary) == 124);
ZEL_LAYOUT_CHECK(offsetof(DvLinkerData, vertexFetches) == 200 &&
                 offsetof(DvLinkerData, binaryLinkCounts) == 216);
// The bytes dv_gpuprogram_setlinkerdata copies.
constexpr int DV_LINKER_DATA_BYTES = static_cast<int>(sizeof(DvLinkerData));

extern "C" {
// Contexts. `scratch` may be null; the backend writes 0 there.
ZEL_HOST_API DvContext* dv_context_create(PxlDevice* device, const PanelSettings* panel,
                                          DWORD* scratch);
ZEL_HOST_API void dv_context_destroy(DvContext* ctx);
// Binds the colour and depth surfaces (either may be null); 0 on success.
ZEL_HOST_API int dv_context_setrendertargets(DvContext* ctx, DvSurface* color, DvSurface* depth,
                                             DWORD flags);
// Makes rendering visible: bound targets with a native window memory are
// copied there. Flags 7 and 14 are the values the driver passes.
ZEL_HOST_API void dv_resolve(DvContext* ctx, DWORD flags);

// GPU programs.
ZEL_HOST_API DvProgram* dv_gpuprogram_alloc(DvContext* ctx);
ZEL_HOST_API void dv_gpuprogram_free(DvContext* ctx, DvProgram* program);
// kind 4 vertex, 5 pixel: out[0..2]; out[1] is the constant-register capacity.
ZEL_HOST_API int dv_gpushader_supportedvalues(int kind, DWORD* out);
ZEL_HOST_API int dv_gpuprogram_setshaderbinary(DvProgram* program, int count, const int* types,
                                               const void* const* microcode, const DWORD* sizes);
// Loads registerCount registers of `components` floats starting at float
// index `start` of stage 0 (vertex) or 1 (pixel).
ZEL_HOST_API int dv_gpuprogram_loadconstants(DvContext* ctx, int bank, int stage, int start,
                                             int components, int registerCount, const float* data);
// Copies the linker data record (DV_LINKER_DATA_BYTES bytes).
ZEL_HOST_API int dv_gpuprogram_setlinkerdata(DvContext* ctx, DvProgram* program,
                                             const void* linkerData);
ZEL_HOST_API int dv_gpuprogram_loadexecutable(DvContext* ctx, DvProgram* program, int flags);
ZEL_HOST_API int dv_gpuprogram_loadsamplers(DvContext* ctx, int count, const int* stages,
                                            DvTexture* const* textures);

// Fixed-function state.
ZEL_HOST_API void dv_state_enables(DvContext* ctx, DWORD cap, int on);
ZEL_HOST_API void dv_sample_coverage(DvContext* ctx, float value, int invert);
ZEL_HOST_API void dv_line_width(DvContext* ctx, float width);
ZEL_HOST_API void dv_point_size(DvContext* ctx, float size);
ZEL_HOST_API void dv_rop(DvContext* ctx, int rop);
ZEL_HOST_API void dv_pixel_center(DvContext* ctx, int mode);
ZEL_HOST_API void dv_round_mode(DvContext* ctx, int mode);
ZEL_HOST_API void dv_clip_mode(DvContext* ctx, int mode);
ZEL_HOST_API void dv_provoking_mode(DvContext* ctx, int mode);
ZEL_HOST_API void dv_alpha_ref(DvContext* ctx, DWORD value);
ZEL_HOST_API void dv_alpha_func(DvContext* ctx, int func);
ZEL_HOST_API void dv_fog_color(DvContext* ctx, int red, int green, int blue);
ZEL_HOST_API void dv_color_mask(DvContext* ctx, int red, int green, int blue, int alpha);
ZEL_HOST_API void dv_depth_func(DvContext* ctx, int func);
ZEL_HOST_API void dv_depth_mask(DvContext* ctx, int on);
ZEL_HOST_API void dv_polygon_offset(DvContext* ctx, float slope, float bias);
ZEL_HOST_API void dv_cull_face(DvContext* ctx, int face);
ZEL_HOST_API void dv_front_face(DvContext* ctx, int face);
ZEL_HOST_API void dv_polygon_mode(DvContext* ctx, int face, int mode);
ZEL_HOST_API void dv_blend_func(DvContext* ctx, int src, int dst, int srcAlpha, int dstAlpha);
ZEL_HOST_API void dv_blend_equation(DvContext* ctx, int color, int alpha);
ZEL_HOST_API void dv_stencil_mask(DvContext* ctx, int face, DWORD mask);
ZEL_HOST_API void dv_stencil_func(DvContext* ctx, int face, int func, int ref, DWORD mask);
ZEL_HOST_API void dv_stencil_op(DvContext* ctx, int face, int fail, int zfail, int pass);
ZEL_HOST_API void dv_viewport(DvContext* ctx, int index, int x, int y, int width, int height);
ZEL_HOST_API void dv_depth_range_normalized(DvContext* ctx, float minZ, float maxZ);
ZEL_HOST_API void dv_scissor(DvContext* ctx, int enable, int x, int y, int width, int height);
ZEL_HOST_API void dv_shade_mode_mask(DvContext* ctx, DWORD mask);
ZEL_HOST_API void dv_wrap_mode_mask(DvContext* ctx, int set, DWORD mask);

// Clears and blits.
ZEL_HOST_API void dv_clear_color(DvContext* ctx, float red, float green, float blue, float alpha);
ZEL_HOST_API void dv_clear_depth(DvContext* ctx, float z);
ZEL_HOST_API void dv_clear_stencil(DvContext* ctx, int value);
ZEL_HOST_API void dv_primitive_clear(DvContext* ctx, DWORD mask);
// Copies src's rectangle onto dst's, scaling when the sizes differ (linear
// 1: bilinear, 0: nearest) and converting between colour formats. Both
// rectangles must lie inside their surfaces; 0 on success.
ZEL_HOST_API int dv_blt3d(DvContext* ctx, DvSurface* dst, int dstX, int dstY, int dstWidth,
                          int dstHeight, DvSurface* src, int srcX, int srcY, int srcWidth,
                          int srcHeight, int linear);

// Surfaces. `samples` is 1.
ZEL_HOST_API DvSurface* dv_surface_alloc(DvContext* ctx, int format, int width, int height,
                                         int samples);
ZEL_HOST_API void dv_surface_free(DvContext* ctx, DvSurface* surface);
// The surface memory, or null for a bad surface.
ZEL_HOST_API void* dv_surface_lock(DvContext* ctx, DvSurface* surface, int mode);
ZEL_HOST_API void dv_surface_unlock(DvContext* ctx, DvSurface* surface, DWORD flags);
// Gives the surface the memory its resolves go to (window is null for a
// back buffer). Memory equal to the surface's own needs no copy. 0 on success.
ZEL_HOST_API int dv_surface_setnativewindow(DvSurface* surface, HWND window, DWORD pitch,
                                            void* memory);

// Textures.
ZEL_HOST_API DvTexture* dv_texture_alloc(int type, int flags);
ZEL_HOST_API void dv_texture_free(DvContext* ctx, DvTexture* texture);
// The image of a level (0 .. DV_MAX_TEXTURE_LEVELS - 1), null otherwise.
ZEL_HOST_API DvImage* dv_texture_get2dimage(DvTexture* texture, int level);
// Copies height rows of width pixels from memory (rows pitch bytes apart)
// into the level; 0 on success.
ZEL_HOST_API int dv_texture_loadimage(DvContext* ctx, DvTexture* texture, DvImage* image, int level,
                                      int format, int width, int height, int depth, DWORD pitch,
                                      const void* memory);
ZEL_HOST_API void dv_texture_setstate(DvTexture* texture, int state, int value);

// Vertex and index buffers.
ZEL_HOST_API DvBuffer* dv_vbo_alloc(DvContext* ctx, int type, DWORD size);
ZEL_HOST_API void dv_vbo_free(DvContext* ctx, DvBuffer* buffer);
// Copies the buffer's size in bytes from the client copy; 0 on success.
ZEL_HOST_API int dv_vbo_cache_buffer(DvContext* ctx, DvBuffer* buffer, const void* cpuCopy);
ZEL_HOST_API int dv_vbo_cache_valid(DvBuffer* buffer);
ZEL_HOST_API void dv_vbo_cache_invalidate(DvBuffer* buffer, DWORD offset, DWORD size);
ZEL_HOST_API void dv_vbo_setelements_stride(DvBuffer* buffer, DWORD stride);
// Copies the backend's contents back into the client copy (at most size bytes).
ZEL_HOST_API void dv_vbo_sync_client_buffer(DvBuffer* buffer, void* cpuCopy, DWORD size);

// Draws. attributeMap holds DV_ATTRIBUTE_MAP_ENTRIES entries; entries from
// 0 up to the first -1 name elements[i]. Draws run the bound programs on the
// attached buffers and write pixels (host/dodadozivod/Rasterizer.h); a draw
// that fails writes nothing and its trace line ends in "-> -1 (what went
// wrong)". dv_process_vertices is recorded only.
ZEL_HOST_API void dv_primitive_attachvbos(DvContext* ctx, DvBuffer* buffer,
                                          DvVertexElement* const* elements,
                                          const int* attributeMap);
ZEL_HOST_API void dv_primitive_drawarrays(DvContext* ctx, int mode, int start, int count);
// indexSize 0: 16-bit indices, 1: 32-bit.
ZEL_HOST_API void dv_primitive_drawelements(DvContext* ctx, int mode, int indexSize,
                                            const DvIndexSource* indices, int start, int count);
ZEL_HOST_API void dv_process_vertices(DvContext* ctx, int srcStart, int dstIndex, int count,
                                      DvVertexElement* const* dstElements);
}

namespace host {

// Backend objects alive (contexts, surfaces, textures, buffers, programs).
ZEL_HOST_API int dvLiveObjects();
// The #n name the trace uses for a backend object ("0" for null, "?" for
// an object that is not alive).
ZEL_HOST_API std::string dvName(const void* object);
// What dv_gpushader_supportedvalues answers for kind 4 or 5 (default
// {0, 256, 0} for both).
ZEL_HOST_API void setDvSupportedValues(int kind, DWORD value0, DWORD value1, DWORD value2);

struct DvDrawRecord {
    std::string call;  // "drawarrays", "drawelements", "process_vertices"
    int mode = 0;      // primitive mode; index size for drawelements in indexSize
    int indexSize = 0;
    int start = 0;  // start vertex / start index / source start
    int count = 0;
    int dstIndex = 0;                        // process_vertices
    const DvBuffer* vertexBuffer = nullptr;  // attached when the draw ran
    const DvBuffer* indexBuffer = nullptr;
    // Draws and process-vertices: 0, or -1 when the draw failed (nothing of
    // it is left in the surfaces) with what went wrong.
    int result = 0;
    std::string error;
    int trianglesDrawn = 0;  // after culling and clipping
    int pixelsWritten = 0;   // pixels that passed every test
};

struct DvContextInfo {
    bool valid = false;
    const DvSurface* colorTarget = nullptr;
    const DvSurface* depthTarget = nullptr;
    DWORD enables = 0;  // one bit per capability
    int colorMask[4] = {1, 1, 1, 1};
    int depthMask = 1;
    int scissorEnable = 0;
    int scissor[4] = {};  // x, y, width, height
    int viewport[4] = {};
    float depthRange[2] = {0.0f, 1.0f};
    float clearColor[4] = {};
    float clearDepth = 1.0f;
    int clearStencil = 0;
    DWORD shadeModeMask = 0;
    bool shadeModeMaskSet = false;  // until dv_shade_mode_mask, every slot is smooth
    DWORD wrapModeMask[2] = {};
    // The state draws read (defaults before the driver sets them).
    int depthFunc = 1;  // 0 never, 1 less, 2 equal, 3 less or equal, 4 greater,
                        // 5 not equal, 6 greater or equal, 7 always
    int alphaFunc = 7;
    DWORD alphaRef = 0;
    int blendFunc[4] = {1, 0, 1, 0};  // source, destination, source alpha, destination alpha
    int blendEquation[2] = {0, 0};    // colour, alpha
    int cullFace = 1;
    int frontFace = 0;
    float pointSize = 1.0f;  // side of a point's square, in pixels
    float lineWidth = 1.0f;  // in pixels, across the line's minor axis
    // Polygon offset (enable 16): slope factor and bias in steps of the
    // depth surface's resolution.
    float polygonOffset[2] = {0.0f, 0.0f};
    // Stencil per face (0 front, 1 back): function (the compare codes of the
    // depth test), reference, value mask, write mask and the operations on
    // stencil failure, depth failure and pass: 0 keep, 1 zero, 2 replace,
    // 3 increment and clamp, 4 decrement and clamp, 5 invert, 6 increment
    // and wrap, 7 decrement and wrap.
    int stencilFunc[2] = {7, 7};
    int stencilRef[2] = {0, 0};
    DWORD stencilValueMask[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
    DWORD stencilWriteMask[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
    int stencilOp[2][3] = {{0, 0, 0}, {0, 0, 0}};
    int pixelCenter = 0;
    int provokingMode = 0;
    std::vector<float> constants[2];  // per stage, float index order
    std::vector<int> samplerStages;   // the last dv_gpuprogram_loadsamplers
    std::vector<const DvTexture*> samplerTextures;
    std::vector<int> attributeMap;  // the last dv_primitive_attachvbos
    std::vector<DvVertexElement> elements;
    const DvProgram* executable = nullptr;  // the last loaded executable
    std::vector<DvDrawRecord> draws;
    int clears = 0;
    int resolves = 0;
};
ZEL_HOST_API DvContextInfo dvContextInfo(const DvContext* ctx);

struct DvShaderBinary {
    int type = 0;
    std::vector<BYTE> microcode;
};
struct DvProgramInfo {
    bool valid = false;
    std::vector<DvShaderBinary> binaries;  // the last dv_gpuprogram_setshaderbinary
    // Of each type, the binary set last (by any call), in type order: what
    // a draw runs.
    std::vector<DvShaderBinary> boundBinaries;
    std::vector<BYTE> linkerData;  // the last record, DV_LINKER_DATA_BYTES bytes
    int executableLoads = 0;
};
ZEL_HOST_API DvProgramInfo dvProgramInfo(const DvProgram* program);

struct DvTextureLevel {
    bool loaded = false;
    int format = 0;
    int width = 0;
    int height = 0;
    std::vector<BYTE> pixels;  // rows of width × bytes per pixel, packed
};
ZEL_HOST_API DvTextureLevel dvTextureLevel(const DvTexture* texture, int level);
// The last value of a texture state (0-15), 0 when never set.
ZEL_HOST_API int dvTextureState(const DvTexture* texture, int state);

struct DvBufferInfo {
    bool valid = false;
    DWORD size = 0;
    DWORD stride = 0;
    bool cacheValid = false;
    std::vector<BYTE> contents;  // the backend copy
};
ZEL_HOST_API DvBufferInfo dvBufferInfo(const DvBuffer* buffer);

}  // namespace host
