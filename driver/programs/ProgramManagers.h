// Program managers: before a draw each makes the GPU program that the
// current fixed-function state needs the bound one.
//
// A manager builds its key, looks it up in its cache, and on a miss
// creates a program, lets the translator write its IL, inserts it, compiles
// it and hands the microcode to the backend; it then uploads the program's
// constants. A program whose compile failed is marked and never bound: a
// draw that needs it reports the failure, and the previously bound program
// stays. At initialisation each manager compiles its pre-built programs.
#pragma once

#include <cstdint>

#include "driver/Backend.h"
#include "driver/fft/FftKeys.h"
#include "driver/fft/FftProgram.h"
#include "driver/programs/CompileGlue.h"

namespace d3dm {

class PixelProgramManager {
public:
    PixelProgramManager() = default;
    virtual ~PixelProgramManager();
    PixelProgramManager(const PixelProgramManager&) = delete;
    PixelProgramManager& operator=(const PixelProgramManager&) = delete;

    // Configures the cache and compiles the two fixed pixel programs.
    virtual HRESULT init(BackendContext context, BackendGpuProgram gpuProgram, ProgramCompiler* compiler);

    // Binds the program of the state and loads its constants. S_OK, or
    // E_FAIL when no program for the state could be bound (translation or
    // compile failure, no memory); the bound program then stays.
    HRESULT prepare(const fft::FixedFunctionState& state);

    // The backend program the binaries are set on (a context allocates it
    // after the managers are initialised).
    void setGpuProgram(BackendGpuProgram gpuProgram) { gpuProgram_ = gpuProgram; }

    fft::PixelFftProgram* current() const { return cache_.current(); }
    fft::PixelFftCache& cache() { return cache_; }
    const fft::PixelFftKey& key() const { return key_; }
    fft::PixelFftProgram* fixedProgram(std::uint32_t i) const { return fixed_[i]; }
    std::uint32_t constantCapacity() const { return constantCapacity_; }

private:
    // Builds the key and answers the compiled program of the state, found or
    // made; null when there is none (translation or compile failure, no
    // memory).
    fft::PixelFftProgram* findOrCompile(const fft::FixedFunctionState& state);
    void bind(fft::PixelFftProgram* program);
    void uploadConstants(const fft::FixedFunctionState& state, fft::PixelFftProgram& program);
    fft::PixelFftProgram* createWithOutput(const fft::PixelFftKey& key);
    void discard(fft::PixelFftProgram* program);

    BackendContext context_ = nullptr;
    BackendGpuProgram gpuProgram_ = nullptr;
    ProgramCompiler* compiler_ = nullptr;
    std::uint32_t constantCapacity_ = 0;
    fft::PixelFftCache cache_;
    bool cacheCreated_ = false;
    fft::PixelFftKey key_{};
    fft::PixelFogParams fog_{};
    fft::PixelFftProgram* fixed_[2] = {};
    // The program whose constants were computed last and the state serial
    // they were computed for: the bound program stays alive until another
    // is bound, so an equal pair means its constants are still current.
    const fft::PixelFftProgram* computedProgram_ = nullptr;
    std::uint32_t computedSerial_ = 0;
    // The state serial the bound program was chosen for (0: none).
    std::uint32_t boundSerial_ = 0;
};

class VertexProgramManager {
public:
    VertexProgramManager() = default;
    virtual ~VertexProgramManager();
    VertexProgramManager(const VertexProgramManager&) = delete;
    VertexProgramManager& operator=(const VertexProgramManager&) = delete;

    // Configures the cache and compiles the two fixed vertex programs and
    // the three pre-built position variants.
    virtual HRESULT init(BackendContext context, BackendGpuProgram gpuProgram, ProgramCompiler* compiler,
                         void* owner);

    // As PixelProgramManager::prepare; also loads the vertex constants.
    HRESULT prepare(const fft::FixedFunctionState& state);

    // The pre-built variant for the program's position variant.
    fft::VertexFftProgram* selectVariant(const fft::VertexFftProgram* program) const;

    void setGpuProgram(BackendGpuProgram gpuProgram) { gpuProgram_ = gpuProgram; }

    fft::VertexFftProgram* current() const { return cache_.current(); }
    fft::VertexFftCache& cache() { return cache_; }
    const fft::VertexFftKey& key() const { return key_; }
    fft::VertexFftProgram* fixedProgram(std::uint32_t i) const { return fixed_[i]; }
    fft::VertexFftProgram* variantProgram(std::uint32_t i) const { return variants_[i]; }
    std::int32_t* attributeMap() { return attributeMap_; }

private:
    fft::VertexFftProgram* findOrCompile(const fft::FixedFunctionState& state);
    void bind(fft::VertexFftProgram* program);
    fft::VertexFftProgram* createWithOutput(const fft::VertexFftKey& key);
    void discard(fft::VertexFftProgram* program);

    BackendContext context_ = nullptr;
    BackendGpuProgram gpuProgram_ = nullptr;
    ProgramCompiler* compiler_ = nullptr;
    void* owner_ = nullptr;
    std::uint32_t constantCapacity_ = 0;
    fft::VertexFftCache cache_;
    bool cacheCreated_ = false;
    fft::VertexFftKey key_{};
    fft::VertexFogParams fog_{};
    fft::VertexFftProgram* fixed_[2] = {};
    fft::VertexFftProgram* variants_[3] = {};
    std::int32_t attributeMap_[16] = {};
    const fft::VertexFftProgram* computedProgram_ = nullptr; // as in PixelProgramManager
    std::uint32_t computedSerial_ = 0;
    std::uint32_t boundSerial_ = 0;
};

// Uploads the pixel program's constants: the miscellaneous constant, the
// fog colour, the fog parameters and each used texture factor.
void uploadPixelConstants(BackendContext context, const fft::PixelFftProgram& program);

} // namespace d3dm
