// The vertex and pixel program managers.
#include "driver/programs/ProgramManagers.h"

#include "driver/fft/FftConstants.h"
#include "driver/fft/FftLayout.h"
#include "driver/fft/FftTranslators.h"

namespace d3dm {
namespace {

using namespace fft;

// Turns fixed-function state into bound GPU programs, with one template for the steps that pixel
// and vertex programs share and a traits type for those that differ. A prepare call keeps the
// bound program or updates the key and finds or makes another, then hands over its binaries and
// loads its constants. A failed lookup returns before the hand-over, so the bound program stays.
// Key, fog parameters and compiler persist between steps, so init must succeed before the first
// prepare.
void pixelPrepareInputs(void*, PixelFftProgram* p) { assignPixelInputs(*p); }
void pixelPrepareConstants(void*, PixelFftProgram* p) { assignPixelConstants(*p); }
void pixelFreeOutput(void*, PixelFftProgram* p) { releasePixelOutput(*p); }
void vertexPrepareInputs(void*, VertexFftProgram* p) { assignVertexInputs(*p); }
void vertexPrepareOutputs(void*, VertexFftProgram* p) { resetVertexOutputs(*p); }
void vertexFreeOutput(void*, VertexFftProgram* p) { releaseVertexOutput(*p); }

const ShaderInfo* info(const void* output) { return static_cast<const ShaderInfo*>(output); }

// The cap means the backend is never told to read more than MICROCODE_CAPACITY_BYTES, whatever
// size the output record holds.
DWORD microcodeBytes(const void* output) {
    return std::min<DWORD>(info(output)->microcodeSize, MICROCODE_CAPACITY_BYTES);
}

}  // namespace

// ---------------------------------------------------------------------------
// The two kinds of program

FftCacheLimits PixelProgramTraits::cacheLimits(uint32_t constantCapacity) {
    return pixelCacheLimits(constantCapacity);
}

// The second prepare callback differs by kind: it assigns constants for pixel programs and resets
// outputs for vertex programs.
void PixelProgramTraits::setCacheCallbacks(PixelFftCache& cache, void* user) {
    cache.setFreeCallback(pixelFreeOutput, user);
    cache.setPrepareCallbacks(pixelPrepareInputs, pixelPrepareConstants, user);
}

PixelFftProgram* PixelProgramTraits::createProgram(PixelFftCache& cache, const PixelFftKey& key,
                                                   void*) {
    return cache.createProgram(key);
}

void* PixelProgramTraits::allocateOutput() { return allocatePixelOutput(); }

void PixelProgramTraits::writeFixedProgram(uint32_t i, PixelFftProgram& program) {
    void (*const writers[2])(PixelFftProgram&) = {writeConstantColorPixelProgram,
                                                  writeTexturePixelProgram};
    writers[i](program);
}

void PixelProgramTraits::updateKey(const FixedFunctionState& state, uint32_t changes,
                                   PixelFftKey& key, PixelFogParams& fog) {
    updatePixelKey(state, changes, key, fog);
}

bool PixelProgramTraits::compile(ProgramCompiler& compiler, PixelFftProgram& program,
                                 uint32_t constantCapacity) {
    return compiler.compilePixelProgram(program, constantCapacity);
}

void PixelProgramTraits::computeConstants(const FixedFunctionState& state, uint32_t changes,
                                          const PixelFogParams& fog, PixelFftProgram& program) {
    computePixelConstants(state, changes, fog, program);
}

FftCacheLimits VertexProgramTraits::cacheLimits(uint32_t constantCapacity) {
    return vertexCacheLimits(constantCapacity);
}

void VertexProgramTraits::setCacheCallbacks(VertexFftCache& cache, void* user) {
    cache.setPrepareCallbacks(vertexPrepareInputs, vertexPrepareOutputs, user);
    cache.setFreeCallback(vertexFreeOutput, user);
}

VertexFftProgram* VertexProgramTraits::createProgram(VertexFftCache& cache, const VertexFftKey& key,
                                                     void* owner) {
    return cache.createProgram(key, owner, 0);
}

void* VertexProgramTraits::allocateOutput() { return allocateVertexOutput(); }

void VertexProgramTraits::writeFixedProgram(uint32_t i, VertexFftProgram& program) {
    void (*const writers[2])(VertexFftProgram&) = {writePassThroughVertexProgram,
                                                   writePassThroughTexVertexProgram};
    writers[i](program);
}

void VertexProgramTraits::updateKey(const FixedFunctionState& state, uint32_t changes,
                                    VertexFftKey& key, VertexFogParams& fog) {
    updateVertexKey(state, changes, key, fog);
}

bool VertexProgramTraits::compile(ProgramCompiler& compiler, VertexFftProgram& program,
                                  uint32_t constantCapacity) {
    return compiler.compileVertexProgram(program, constantCapacity);
}

void VertexProgramTraits::computeConstants(const FixedFunctionState& state, uint32_t changes,
                                           const VertexFogParams& fog, VertexFftProgram& program) {
    computeVertexConstants(state, changes, fog, program);
}

// ---------------------------------------------------------------------------
// The shared paths

template <class Traits>
ProgramManager<Traits>::~ProgramManager() {
    // Programs are deleted through the cache, so they must go before it is destroyed. After the
    // vertex destructor has run, the slots are already null and this call passes over them.
    deletePrograms(fixed_);
    if (cacheCreated_) cache_.destroy();
}

template <class Traits>
template <uint32_t N>
void ProgramManager<Traits>::deletePrograms(Program* (&programs)[N]) {
    for (Program*& p : programs) {
        if (p) cache_.deleteProgram(p);
        p = nullptr;
    }
}

// Gives back either a program that has its output record or null: when the record can't be
// allocated, the program is deleted here, so callers have nothing to release.
template <class Traits>
typename Traits::Program* ProgramManager<Traits>::createWithOutput(const Key& key) {
    Program* p = Traits::createProgram(cache_, key, owner_);
    if (!p) return nullptr;
    p->output = Traits::allocateOutput();
    if (!p->output) {
        cache_.deleteProgram(p);
        return nullptr;
    }
    return p;
}

template <class Traits>
HRESULT ProgramManager<Traits>::initCache(BackendContext context, BackendGpuProgram gpuProgram,
                                          ProgramCompiler* compiler) {
    context_ = context;
    gpuProgram_ = gpuProgram;
    compiler_ = compiler;
    DWORD values[3] = {};
    if (dv_gpushader_supportedvalues(Traits::SHADER_KIND, values) != 0) return E_FAIL;
    constantCapacity_ = values[1];
    if (cache_.create(Traits::cacheLimits(constantCapacity_)) != FFT_SUCCESS) return E_FAIL;
    cacheCreated_ = true;
    Traits::setCacheCallbacks(cache_, this);
    return S_OK;
}

// Both programs are made under the same key, which causes no clash since neither is inserted in
// the cache. Each is stored in its slot before it is compiled, so after a failure the destructor
// still finds and deletes it.
template <class Traits>
HRESULT ProgramManager<Traits>::compileFixedPrograms() {
    for (uint32_t i = 0; i < 2; ++i) {
        fixed_[i] = createWithOutput(key_);
        if (!fixed_[i]) return E_FAIL;
        Traits::writeFixedProgram(i, *fixed_[i]);
        if (!compiler_ || !Traits::compile(*compiler_, *fixed_[i], constantCapacity_))
            return E_FAIL;
        fixed_[i]->compileState = PROGRAM_COMPILED;
    }
    return S_OK;
}

// The binaries are handed over even when the program was already bound, because setGpuProgram may
// have changed the backend object they are set on.
template <class Traits>
void ProgramManager<Traits>::bind(Program* program) {
    // Binding the bound program again changes nothing in the cache.
    if (program != cache_.current()) cache_.setCurrent(program);
    manager().setBinaries(*program);
}

template <class Traits>
typename Traits::Program* ProgramManager<Traits>::findOrCompile(const FixedFunctionState& state) {
    // Only what reads a pending change is rebuilt, so key_ and fog_ must carry over from step to
    // step, failed ones included.
    Traits::updateKey(state, state.pendingChanges, key_, fog_);
    // The bound program is the usual answer; it is in the cache under its key.
    Program* p = cache_.current();
    if (!p || !(p->key == key_)) p = cache_.lookup(key_);
    if (p) {
        if (p->compileState == PROGRAM_COMPILED) return p;
        // A compile that failed for lack of memory is tried again; any
        // other failure would only repeat.
        if (p->compileState == PROGRAM_COMPILE_FAILED) return nullptr;
    } else {
        p = createWithOutput(key_);
        if (!p) return nullptr;
        // A new program may sit where a deleted one was.
        computedProgram_ = nullptr;
        // The IL is written before the insert, so a program that can't be translated never enters
        // the cache and is simply deleted.
        if (cache_.generateProgram(p) != FFT_SUCCESS) {
            discard(p);
            return nullptr;
        }
        // Inserting before the compile is what makes a failure stick: the next step with this key
        // finds the program and its state instead of building it again.
        cache_.insert(p);
    }
    // Reached by new programs and by cached ones still marked not compiled; the latter keep the IL
    // they already have and are only compiled again.
    if (!Traits::compile(*compiler_, *p, constantCapacity_)) {
        p->compileState =
            compiler_->lastFailureWasMemory() ? PROGRAM_NOT_COMPILED : PROGRAM_COMPILE_FAILED;
        return nullptr;
    }
    p->compileState = PROGRAM_COMPILED;
    // The one step the two kinds take differently: a pixel compile marks
    // the cache ready again, a vertex compile leaves the mark as the cache's
    // creation set it. Creating a cache sets the mark and nothing clears it,
    // so both caches read ready after any compile; the pixel manager
    // restates it so that its cache reads ready whenever it holds a program
    // that compiled, the vertex manager relies on the creation.
    if constexpr (Traits::MARK_READY_AFTER_COMPILE) cache_.setReady();
    return p;
}

// Suppose the state moves from key A to key B and B's compile fails: A stays bound while key_
// names B. If the next step changes nothing the key reads, the change bits alone would keep A;
// lookupNeeded_ forces the lookup of B instead.
template <class Traits>
HRESULT ProgramManager<Traits>::prepare(const FixedFunctionState& state) {
    Program* p = cache_.current();
    // Nothing the key reads changed since the bound program was chosen: its
    // key would come out the same and name the same program.
    if (!p || lookupNeeded_ || (state.pendingChanges & Traits::KEY_INPUTS)) [[unlikely]] {
        p = lookUp(state);
        if (!p) return E_FAIL;
    }
    bind(p);
    manager().loadConstants(state, *p);
    return S_OK;
}

template <class Traits>
typename Traits::Program* ProgramManager<Traits>::lookUp(const FixedFunctionState& state) {
    // Set before the attempt and cleared only after success, so each failing path out of
    // findOrCompile leaves it set.
    lookupNeeded_ = true;
    Program* p = findOrCompile(state);
    if (!p) {
        // The bound program stays; its constants missed this step's changes.
        computedProgram_ = nullptr;
        return nullptr;
    }
    lookupNeeded_ = false;
    return p;
}

// The template bodies are visible only in this source file, so both kinds must be instantiated
// here; the header's extern declarations make other files link to these.
template class ProgramManager<PixelProgramTraits>;
template class ProgramManager<VertexProgramTraits>;

// ---------------------------------------------------------------------------
// Pixel programs

PixelProgramManager::~PixelProgramManager() = default;

HRESULT PixelProgramManager::init(BackendContext context, BackendGpuProgram gpuProgram,
                                  ProgramCompiler* compiler) {
    const HRESULT hr = initCache(context, gpuProgram, compiler);
    if (hr != S_OK) return hr;
    return compileFixedPrograms();
}

void PixelProgramManager::setBinaries(const PixelFftProgram& program) {
    const int types[1] = {5};
    const void* microcode[1] = {info(program.output)->microcode};
    const DWORD sizes[1] = {microcodeBytes(program.output)};
    dv_gpuprogram_setshaderbinary(gpuProgram_, 1, types, microcode, sizes);
}

// The upload runs even when refreshConstants finds nothing to compute, since a program bound again
// may hold current values that the backend's registers no longer do.
void PixelProgramManager::loadConstants(const FixedFunctionState& state, PixelFftProgram& program) {
    refreshConstants(state, program);
    uploadPixelConstants(context_, program);
}

void uploadPixelConstants(BackendContext context, const PixelFftProgram& program) {
    if (program.constantCount == 0) return;
    auto load = [&](uint32_t reg, const float* values) {
        // A register is four floats, so register 3 is addressed as 12 and one group of four values
        // is loaded.
        dv_gpuprogram_loadconstants(context, 0, 1, static_cast<int>(reg * 4), 4, 1, values);
    };
    load(program.constMisc, PIXEL_MISC_CONSTANT);
    load(program.constFogColor, program.fogColorValue);
    load(program.constFog, program.fogValue);
    if (!program.texFactorData || !program.texFactorStageUsed) return;
    // Each slot owns four floats of texFactorData: slot 2 reads floats 8 to 11. Slots whose stage
    // flag is not 1 are skipped.
    for (uint32_t s = 0; s < PixelFftCache::TEXTURE_FACTOR_SLOTS; ++s)
        if (program.texFactorStageUsed[s] == 1)
            load(program.constTexFactor[s], program.texFactorData + 4 * s);
}

// ---------------------------------------------------------------------------
// Vertex programs

VertexProgramManager::~VertexProgramManager() {
    // The fixed programs first, then the variants; the shared destructor
    // then destroys the cache.
    deletePrograms(fixed_);
    // The variants must go here: the shared destructor runs after this class's members are gone
    // and knows just fixed_, while the cache they are deleted through still exists at this point.
    deletePrograms(variants_);
}

HRESULT VertexProgramManager::init(BackendContext context, BackendGpuProgram gpuProgram,
                                   ProgramCompiler* compiler, void* owner) {
    owner_ = owner;
    for (int32_t& entry : attributeMap_) entry = -1;
    HRESULT hr = initCache(context, gpuProgram, compiler);
    if (hr != S_OK) return hr;
    // A missing compiler fails the vertex manager before it makes any
    // program (the shared fixed-program step would find it only after
    // making the first one).
    if (!compiler_) return E_FAIL;

    key_.control = (key_.control & ~VC_POSITION_MASK) | (POSITION_IDENTITY << VC_POSITION_SHIFT);
    hr = compileFixedPrograms();
    if (hr != S_OK) return hr;
    // The position variants are translated from their keys, not written.
    static constexpr uint32_t VARIANTS[3] = {POSITION_PRETRANSFORMED, POSITION_IDENTITY,
                                             POSITION_GENERAL};
    // The order must match selectVariant, which returns slot 0 for pretransformed, 1 for identity
    // and 2 for any other position.
    for (uint32_t i = 0; i < 3 && hr == S_OK; ++i) {
        key_.control =
            (key_.control & ~VC_POSITION_MASK) | VC_PREBUILT | (VARIANTS[i] << VC_POSITION_SHIFT);
        variants_[i] = createWithOutput(key_);
        if (!variants_[i] || cache_.generateProgram(variants_[i]) != FFT_SUCCESS ||
            !compiler_->compileVertexProgram(*variants_[i], constantCapacity_)) {
            hr = E_FAIL;
            break;
        }
        variants_[i]->compileState = PROGRAM_COMPILED;
    }
    // Runs after success and failure alike: key_ goes on to serve draws, whose lookups must not
    // carry the pre-built mark of the variants.
    key_.control &= ~VC_PREBUILT;
    return hr;
}

// The bound program's microcode goes out twice, under types 1 and 4, while type 0 gets the
// pre-built variant chosen by its position. A missing variant or output record becomes a null
// pointer with size 0.
void VertexProgramManager::setBinaries(const VertexFftProgram& program) {
    const VertexFftProgram* variant = selectVariant(&program);
    const void* variantCode =
        variant && variant->output ? info(variant->output)->microcode : nullptr;
    const DWORD variantSize = variantCode ? microcodeBytes(variant->output) : 0;
    const int types[3] = {0, 1, 4};
    const void* microcode[3] = {variantCode, info(program.output)->microcode,
                                info(program.output)->microcode};
    const DWORD size = microcodeBytes(program.output);
    const DWORD sizes[3] = {variantSize, size, size};
    dv_gpuprogram_setshaderbinary(gpuProgram_, 3, types, microcode, sizes);
}

// Also called by reloadConstants without a bind, so it must not rely on setBinaries having just
// run. The whole block is loaded from offset 0, even if only one constant changed.
void VertexProgramManager::loadConstants(const FixedFunctionState& state,
                                         VertexFftProgram& program) {
    if (program.constantCount == 0) return;
    refreshConstants(state, program);
    dv_gpuprogram_loadconstants(context_, 0, 0, 0, 4, static_cast<int>(program.constantCount),
                                program.constantData);
}

}  // namespace d3dm
