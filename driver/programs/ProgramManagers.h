// Program managers: before a draw each makes the GPU program that the
// current fixed-function state needs the bound one.
//
// A manager builds its key, looks it up in its cache, and on a miss
// creates a program, lets the translator write its IL, inserts it, compiles
// it and hands the microcode to the backend; it then uploads the program's
// constants. A program whose compile failed is marked and never bound: a
// draw that needs it reports the failure, and the previously bound program
// stays. At initialisation each manager compiles its pre-built programs.
//
// Both managers run these paths through one class template,
// ProgramManager<Traits>: the traits name the key, program, cache and fog
// types of one kind of program and the few steps that take them (the key
// builder, the output record, the compile, the constants). What the two
// managers do differently stays in each: the microcode they hand to the
// backend, the constants they load, and the vertex manager's pre-built
// position variants.
#pragma once

#include <cstdint>

#include "driver/Backend.h"
#include "driver/fft/FftConstants.h"
#include "driver/fft/FftKeys.h"
#include "driver/fft/FftProgram.h"
#include "driver/programs/CompileGlue.h"

namespace d3dm {

class PixelProgramManager;
class VertexProgramManager;

// The pixel programs of a manager.
struct PixelProgramTraits {
    using Manager = PixelProgramManager;
    using Key = fft::PixelFftKey;
    using Program = fft::PixelFftProgram;
    using Cache = fft::PixelFftCache;
    using FogParams = fft::PixelFogParams;

    // The shader kind whose supported values give the constant capacity.
    static constexpr int SHADER_KIND = 5;
    // The pixel cache is marked ready again after each program it compiles;
    // see ProgramManager::findOrCompile.
    static constexpr bool MARK_READY_AFTER_COMPILE = true;

    static fft::FftCacheLimits cacheLimits(std::uint32_t constantCapacity);
    static void setCacheCallbacks(Cache& cache, void* user);
    static Program* createProgram(Cache& cache, const Key& key, void* owner);
    static void* allocateOutput();
    // Writes fixed program `i` (0: constant colour, 1: texture).
    static void writeFixedProgram(std::uint32_t i, Program& program);
    // The PendingChange bits the key and the constants read.
    static constexpr std::uint32_t KEY_INPUTS = fft::PIXEL_KEY_INPUTS;
    static constexpr std::uint32_t CONSTANT_INPUTS = fft::PIXEL_CONSTANT_INPUTS;
    static void updateKey(const fft::FixedFunctionState& state, std::uint32_t changes, Key& key,
                          FogParams& fog);
    static bool compile(ProgramCompiler& compiler, Program& program,
                        std::uint32_t constantCapacity);
    static void computeConstants(const fft::FixedFunctionState& state, std::uint32_t changes,
                                 const FogParams& fog, Program& program);
};

// The vertex programs of a manager.
struct VertexProgramTraits {
    using Manager = VertexProgramManager;
    using Key = fft::VertexFftKey;
    using Program = fft::VertexFftProgram;
    using Cache = fft::VertexFftCache;
    using FogParams = fft::VertexFogParams;

    static constexpr int SHADER_KIND = 4;
    static constexpr bool MARK_READY_AFTER_COMPILE = false;

    static fft::FftCacheLimits cacheLimits(std::uint32_t constantCapacity);
    static void setCacheCallbacks(Cache& cache, void* user);
    // Each vertex program records the manager's owner.
    static Program* createProgram(Cache& cache, const Key& key, void* owner);
    static void* allocateOutput();
    // Writes fixed program `i` (0: pass-through, 1: pass-through with
    // texture coordinates).
    static void writeFixedProgram(std::uint32_t i, Program& program);
    static constexpr std::uint32_t KEY_INPUTS = fft::VERTEX_KEY_INPUTS;
    static constexpr std::uint32_t CONSTANT_INPUTS = fft::VERTEX_CONSTANT_INPUTS;
    static void updateKey(const fft::FixedFunctionState& state, std::uint32_t changes, Key& key,
                          FogParams& fog);
    static bool compile(ProgramCompiler& compiler, Program& program,
                        std::uint32_t constantCapacity);
    static void computeConstants(const fft::FixedFunctionState& state, std::uint32_t changes,
                                 const FogParams& fog, Program& program);
};

// The paths both managers share. `Traits::Manager` derives from it and
// supplies setBinaries(program), which hands the bound program's microcode
// to the backend, and loadConstants(state, program), which loads its
// constants.
template <class Traits>
class ProgramManager {
public:
    using Key = typename Traits::Key;
    using Program = typename Traits::Program;
    using Cache = typename Traits::Cache;

    ProgramManager(const ProgramManager&) = delete;
    ProgramManager& operator=(const ProgramManager&) = delete;
    virtual ~ProgramManager();

    // Binds the program of the state and loads its constants. S_OK, or
    // E_FAIL when no program for the state could be bound (translation or
    // compile failure, no memory); the bound program then stays. The key
    // and the constants follow the state's PendingChange bits: with none
    // that the key reads, the bound program is kept without a key update
    // or a lookup, and only the constants that read a change are computed
    // again (all of them for a program other than the last one computed).
    HRESULT prepare(const fft::FixedFunctionState& state);

    // The backend program the binaries are set on (a context allocates it
    // after the managers are initialised).
    void setGpuProgram(BackendGpuProgram gpuProgram) { gpuProgram_ = gpuProgram; }

    Program* current() const { return cache_.current(); }
    Cache& cache() { return cache_; }
    const Key& key() const { return key_; }
    const typename Traits::FogParams& fogParams() const { return fog_; }
    Program* fixedProgram(std::uint32_t i) const { return fixed_[i]; }
    std::uint32_t constantCapacity() const { return constantCapacity_; }

protected:
    ProgramManager() = default;

    // Takes the backend objects and the compiler, reads the constant
    // capacity, and creates and configures the cache.
    HRESULT initCache(BackendContext context, BackendGpuProgram gpuProgram,
                      ProgramCompiler* compiler);
    // Creates, writes and compiles the two fixed programs under the current
    // key, in order; E_FAIL at the first that fails.
    HRESULT compileFixedPrograms();
    // A program under `key` with its output record; null when either could
    // not be allocated.
    Program* createWithOutput(const Key& key);
    // Deletes the programs that are not in the cache and clears their slots.
    template <std::uint32_t N>
    void deletePrograms(Program* (&programs)[N]);
    // Computes the program's constants: for the program computed at the
    // last step those that read this step's changes, for another those that
    // read the changes since it was computed.
    void refreshConstants(const fft::FixedFunctionState& state, Program& program) {
        // Nothing changed and the change clock stood still: the constants
        // and their stamp are as the last step left them.
        if (&program == computedProgram_ && state.pendingChanges == 0) return;
        const std::uint32_t changes =
            &program == computedProgram_
                ? state.pendingChanges & Traits::CONSTANT_INPUTS
                : state.changedSince(program.constantsStamp, Traits::CONSTANT_INPUTS);
        if (changes) Traits::computeConstants(state, changes, fog_, program);
        program.constantsStamp = state.changeClock;
        computedProgram_ = &program;
    }

    BackendContext context_ = nullptr;
    BackendGpuProgram gpuProgram_ = nullptr;
    ProgramCompiler* compiler_ = nullptr;
    // Recorded in each program created (the vertex manager's owner; none
    // for pixel programs).
    void* owner_ = nullptr;
    std::uint32_t constantCapacity_ = 0;
    Cache cache_;
    bool cacheCreated_ = false;
    Key key_{};
    typename Traits::FogParams fog_{};
    Program* fixed_[2] = {};

private:
    // Updates the key and answers the compiled program of the state, found
    // or made; null when there is none (translation or compile failure, no
    // memory).
    Program* findOrCompile(const fft::FixedFunctionState& state);
    // The key update and lookup of a step whose key inputs changed (or
    // whose last lookup failed): the program to bind, or null when none
    // could be, with the bound one kept.
    [[gnu::noinline]] Program* lookUp(const fft::FixedFunctionState& state);
    void bind(Program* program);
    void discard(Program* program) { cache_.deleteProgram(program); }
    typename Traits::Manager& manager() { return static_cast<typename Traits::Manager&>(*this); }

    // The program whose constants were computed at the last pre-draw step
    // (null: none, or not known to be current). The bound program stays
    // alive until another is bound, and a newly made program clears it, so
    // an equal program holds constants current but for the step's changes.
    const Program* computedProgram_ = nullptr;
    // The key no longer names the bound program for certain (a step whose
    // program could not be bound): the next step looks it up again.
    bool lookupNeeded_ = true;
};

// Both instantiations are in ProgramManagers.cpp.
extern template class ProgramManager<PixelProgramTraits>;
extern template class ProgramManager<VertexProgramTraits>;

class PixelProgramManager : public ProgramManager<PixelProgramTraits> {
public:
    PixelProgramManager() = default;
    virtual ~PixelProgramManager();

    // Configures the cache and compiles the two fixed pixel programs.
    virtual HRESULT init(BackendContext context, BackendGpuProgram gpuProgram,
                         ProgramCompiler* compiler);

private:
    friend class ProgramManager<PixelProgramTraits>;

    // The program's microcode as the one pixel binary.
    void setBinaries(const fft::PixelFftProgram& program);
    // Computes the constants when needed and uploads them register by
    // register (uploadPixelConstants).
    void loadConstants(const fft::FixedFunctionState& state, fft::PixelFftProgram& program);
};

class VertexProgramManager : public ProgramManager<VertexProgramTraits> {
public:
    VertexProgramManager() = default;
    virtual ~VertexProgramManager();

    // Configures the cache and compiles the two fixed vertex programs and
    // the three pre-built position variants.
    virtual HRESULT init(BackendContext context, BackendGpuProgram gpuProgram,
                         ProgramCompiler* compiler, void* owner);

    // The pre-built variant for the program's position variant.
    fft::VertexFftProgram* selectVariant(const fft::VertexFftProgram* program) const {
        const std::uint32_t variant =
            program ? program->key.positionVariant() : fft::POSITION_GENERAL;
        return variant == fft::POSITION_PRETRANSFORMED ? variants_[0]
               : variant == fft::POSITION_IDENTITY     ? variants_[1]
                                                       : variants_[2];
    }

    fft::VertexFftProgram* variantProgram(std::uint32_t i) const { return variants_[i]; }

    // Computes the bound program's constants that read the state's changes
    // and loads them, as prepare does for a bound program it keeps, without
    // binding it again (its binaries are the ones the backend holds).
    void reloadConstants(const fft::FixedFunctionState& state) {
        if (fft::VertexFftProgram* p = current()) loadConstants(state, *p);
    }
    std::int32_t* attributeMap() { return attributeMap_; }

private:
    friend class ProgramManager<VertexProgramTraits>;

    // The program's pre-built variant and the program itself as the three
    // vertex binaries.
    void setBinaries(const fft::VertexFftProgram& program);
    // Computes the constants when needed and loads them as one block; a
    // program without constants loads nothing.
    void loadConstants(const fft::FixedFunctionState& state, fft::VertexFftProgram& program);

    fft::VertexFftProgram* variants_[3] = {};
    std::int32_t attributeMap_[16] = {};
};

// Uploads the pixel program's constants: the miscellaneous constant, the
// fog colour, the fog parameters and each used texture factor.
void uploadPixelConstants(BackendContext context, const fft::PixelFftProgram& program);

}  // namespace d3dm
