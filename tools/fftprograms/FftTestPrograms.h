// Builds programs from a test state through the caches, as the program
// managers do, and lists their IL.
#pragma once

#include <string>

#include "compiler/il/il.h"
#include "driver/fft/FftKeys.h"
#include "driver/fft/FftLayout.h"
#include "driver/fft/FftProgram.h"
#include "driver/fft/FftTranslators.h"

namespace d3dm::fft::testing {

namespace il = zel::il;

inline void pixelPrepareA(void*, PixelFftProgram* p) { assignPixelInputs(*p); }
inline void pixelPrepareB(void*, PixelFftProgram* p) { assignPixelConstants(*p); }
inline void vertexPrepareA(void*, VertexFftProgram* p) { assignVertexInputs(*p); }
inline void vertexPrepareB(void*, VertexFftProgram* p) { resetVertexOutputs(*p); }

// The listing of a token stream; an "error:" line when it does not decode
// to its last token.
inline std::string listTokens(const IlTokenStream& tokens) {
    std::string out;
    il::IlListingResult r = il::listIlProgram({tokens.items, tokens.count}, out);
    if (r.error == il::IlDecodeError::NONE && r.tokensRead != tokens.count)
        out += "error: tokens after the end instruction\n";
    return out;
}

struct PixelCacheFixture {
    PixelFftCache cache;
    PixelCacheFixture() {
        cache.create(pixelCacheLimits(256));
        cache.setPrepareCallbacks(pixelPrepareA, pixelPrepareB, nullptr);
    }
    ~PixelCacheFixture() { cache.destroy(); }
};

struct VertexCacheFixture {
    VertexFftCache cache;
    VertexCacheFixture() {
        cache.create(vertexCacheLimits(256));
        cache.setPrepareCallbacks(vertexPrepareA, vertexPrepareB, nullptr);
    }
    ~VertexCacheFixture() { cache.destroy(); }
};

}  // namespace d3dm::fft::testing
