// The programs come from the translators through their caches, as the
// program managers make them.
#include "tools/fftprograms/FftPrograms.h"

#include <functional>

#include "tools/fftprograms/FftTestPrograms.h"
#include "tools/fftprograms/FftTestState.h"

namespace iltest {
namespace {

using namespace d3dm::fft;
using namespace d3dm::fft::testing;

// The copy outlives the program, so callers take it before they release the stream or delete the
// program. A stream that failed gives an empty vector, the same value a case has when no program
// was made.
std::vector<uint32_t> tokensOf(const IlTokenStream& s) {
    return s.failed() ? std::vector<uint32_t>{} : std::vector<uint32_t>(s.items, s.items + s.count);
}

// Runs one state through the translator's whole path: state, key, cache entry, generated tokens.
// The cache fixture is local, so no case sees a program left by another. When creation or
// generation fails the case is still returned, with its name and no tokens.
FftProgramCase vertexCase(const std::string& name, const std::function<void(TestState&)>& setup) {
    TestState t;
    setup(t);
    // Needed after every setup: several setups write a stage's block, a light's type or a texture
    // matrix directly, after textureStage has already derived its facts from the older values.
    t.deriveKeyParts();
    VertexFftKey key{};
    VertexFogParams fog{};
    buildVertexKey(t.state, key, fog);
    VertexCacheFixture f;
    VertexFftProgram* p = f.cache.createProgram(key, nullptr, 0);
    FftProgramCase c{name, {}};
    // The tokens are copied here because the program is deleted on the next line.
    if (p != nullptr && f.cache.generateProgram(p) == FFT_SUCCESS) c.tokens = tokensOf(p->tokens);
    if (p != nullptr) f.cache.deleteProgram(p);
    return c;
}

// The pixel counterpart of vertexCase, with the same order of steps and the same empty token list
// on failure.
FftProgramCase pixelCase(const std::string& name, const std::function<void(TestState&)>& setup) {
    TestState t;
    setup(t);
    t.deriveKeyParts();
    PixelFftKey key{};
    PixelFogParams fog{};
    buildPixelKey(t.state, key, fog);
    PixelCacheFixture f;
    PixelFftProgram* p = f.cache.createProgram(key);
    FftProgramCase c{name, {}};
    if (p != nullptr && f.cache.generateProgram(p) == FFT_SUCCESS) c.tokens = tokensOf(p->tokens);
    if (p != nullptr) f.cache.deleteProgram(p);
    return c;
}

// Turns lighting on and gives the first `count` lights the same type. The array has
// FFT_LIGHT_COUNT records, so `count` must not exceed that. It replaces the whole vertex format,
// so a setup that wants other format bits sets them afterwards.
void lights(TestState& t, uint32_t count, uint32_t type) {
    t.state.vertexFvf = 0x10 | 0x40;
    t.renderStates[RS_LIGHTING] = 1;
    for (uint32_t i = 0; i < count; ++i) t.lights[i * LIGHT_WORDS + LIGHT_TYPE] = type;
    // One bit per light from bit 0: a count of 2 gives 3, a count of 8 gives 0xFF.
    t.state.lightEnableBits = (1u << count) - 1;
}

}  // namespace

FftProgramCase largestVertexProgram() {
    return vertexCase("eight lights, fog and texture generation", [](TestState& t) {
        // Type 1 is the type deriveKeyParts records as positional, so every light sets its bit
        // there.
        lights(t, FFT_LIGHT_COUNT, 1);
        t.renderStates[RS_SPECULAR_ENABLE] = 1;
        t.renderStates[RS_LOCAL_VIEWER] = 1;
        t.renderStates[RS_NORMALIZE_NORMALS] = 1;
        t.renderStates[RS_FOG_ENABLE] = 1;
        t.renderStates[RS_FOG_VERTEX_MODE] = 3;
        t.renderStates[RS_RANGE_FOG_ENABLE] = 1;
        // One changed element is enough to make the combined matrix differ from the identity that
        // TestState starts with.
        t.combined[0] = 2.0f;
        for (uint32_t s = 0; s < 2; ++s) {
            t.textureStage(s);
            // Stage 0 gets 0x10000 and stage 1 gets 0x20000, so the two stages use different
            // generation modes.
            t.stages[s].genMode = 0x10000 * (s + 1);
            // The bits of 0.25f, placed off the diagonal so that the derived identity flag of the
            // texture matrix becomes 0.
            t.stages[s].textureMatrix.values[12] = 0x3E800000;
        }
    });
}

FftProgramCase directionalLightVertexProgram() {
    return vertexCase("one directional light, general transform", [](TestState& t) {
        lights(t, 1, 3);
        t.combined[0] = 2.0f;
    });
}

FftProgramCase specularFogTextureVertexProgram() {
    return vertexCase("directional light, specular, range fog, one texture set", [](TestState& t) {
        lights(t, 1, 3);
        t.renderStates[RS_SPECULAR_ENABLE] = 1;
        t.renderStates[RS_LOCAL_VIEWER] = 1;
        t.renderStates[RS_NORMALIZE_NORMALS] = 1;
        t.renderStates[RS_FOG_ENABLE] = 1;
        t.renderStates[RS_FOG_VERTEX_MODE] = 3;
        t.renderStates[RS_RANGE_FOG_ENABLE] = 1;
        t.combined[0] = 2.0f;
        t.textureStage(0);
    });
}

// Names serve as lookup keys: fft_listing finds "fixed pass-through with texture" by exact text,
// so a renamed case is no longer found there.
std::vector<FftProgramCase> vertexProgramCases() {
    std::vector<FftProgramCase> out;
    {
        VertexCacheFixture f;
        // The key is left at its defaults because the program only lends its token stream; the
        // writers below supply the contents.
        VertexFftProgram* p = f.cache.createProgram(VertexFftKey{}, nullptr, 0);
        p->tokens.release();
        p->tokens.init();
        writePassThroughVertexProgram(*p);
        out.push_back({"fixed pass-through", tokensOf(p->tokens)});
        // Starts the second program on a fresh stream. The first one's tokens are already copied
        // into `out`.
        p->tokens.release();
        p->tokens.init();
        writePassThroughTexVertexProgram(*p);
        out.push_back({"fixed pass-through with texture", tokensOf(p->tokens)});
        f.cache.deleteProgram(p);
    }
    out.push_back(vertexCase("diffuse only", [](TestState&) {}));
    out.push_back(vertexCase("general transform", [](TestState& t) { t.combined[0] = 2.0f; }));
    for (uint32_t mode = 0; mode < 4; ++mode)
        out.push_back(vertexCase("vertex fog mode " + std::to_string(mode), [mode](TestState& t) {
            t.renderStates[RS_FOG_ENABLE] = 1;
            t.renderStates[RS_FOG_VERTEX_MODE] = mode;
        }));
    for (uint32_t type = 1; type <= 3; ++type)
        out.push_back(vertexCase("one light of type " + std::to_string(type),
                                 [type](TestState& t) { lights(t, 1, type); }));
    out.push_back(vertexCase("specular local viewer", [](TestState& t) {
        lights(t, 2, 2);
        t.renderStates[RS_SPECULAR_ENABLE] = 1;
        t.renderStates[RS_LOCAL_VIEWER] = 1;
    }));
    out.push_back(vertexCase("texture generation", [](TestState& t) {
        t.textureStage(0);
        t.stages[0].genMode = 0x10000;
        t.stages[0].textureMatrix.values[12] = 0x3E800000;
    }));
    out.push_back(vertexCase("second coordinate set", [](TestState& t) {
        t.textureStage(1);
        t.stages[1].coordIndices = 0x00010001;
        // The bits of 1.0f at an off-diagonal element, so this matrix is not the identity either.
        t.stages[1].textureMatrix.values[1] = 0x3F800000;
    }));
    out.push_back(vertexCase("process vertices", [](TestState& t) {
        t.state.processVertices = 1;
        t.state.destinationFvf = 0x4 | 0x40;
        t.renderStates[RS_STATE_36] = 1;
    }));
    out.push_back(largestVertexProgram());
    return out;
}

// As with the vertex cases, names are lookup keys: fft_listing asks for "fixed texture".
std::vector<FftProgramCase> pixelProgramCases() {
    std::vector<FftProgramCase> out;
    {
        PixelCacheFixture f;
        PixelFftProgram* p = f.cache.createProgram(PixelFftKey{});
        p->tokens.release();
        p->tokens.init();
        writeConstantColorPixelProgram(*p);
        out.push_back({"fixed constant colour", tokensOf(p->tokens)});
        p->tokens.release();
        p->tokens.init();
        writeTexturePixelProgram(*p);
        out.push_back({"fixed texture", tokensOf(p->tokens)});
        f.cache.deleteProgram(p);
    }
    out.push_back(pixelCase("no texture stage", [](TestState&) {}));
    out.push_back(pixelCase("one stage", [](TestState& t) { t.textureStage(0, 4, 0); }));
    out.push_back(pixelCase("two stages", [](TestState& t) {
        t.textureStage(0, 4, 0);
        // Argument 1 marks the diffuse colour as read only on stage 0, so here only the first
        // stage, with argument 0, reads it.
        t.textureStage(1, 7, 1);
    }));
    out.push_back(
        pixelCase("specular", [](TestState& t) { t.renderStates[RS_SPECULAR_ENABLE] = 1; }));
    out.push_back(pixelCase("projected texture", [](TestState& t) {
        // Second argument 4 is the one that marks the stage as reading specular.
        t.textureStage(0, 10, 4);
        t.stages[0].projected = 1;
        t.stages[0].transformCount = 3;
    }));
    for (uint32_t op = 2; op <= 13; ++op)
        out.push_back(pixelCase("colour operation " + std::to_string(op), [op](TestState& t) {
            // Both stages use the same operation, but with second arguments 0 and 1, so each
            // operation is translated in a first and in a later stage.
            t.textureStage(0, op, 0);
            t.textureStage(1, op, 1);
        }));
    for (uint32_t mode = 0; mode <= 3; ++mode)
        out.push_back(pixelCase("fog table mode " + std::to_string(mode), [mode](TestState& t) {
            t.renderStates[RS_FOG_ENABLE] = 1;
            t.renderStates[RS_FOG_TABLE_MODE] = mode;
        }));
    return out;
}

}  // namespace iltest
