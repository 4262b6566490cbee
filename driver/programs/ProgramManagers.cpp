// The vertex and pixel program managers.
#include "driver/programs/ProgramManagers.h"

#include "driver/fft/FftConstants.h"
#include "driver/fft/FftLayout.h"
#include "driver/fft/FftTranslators.h"

namespace d3dm {
namespace {

using namespace fft;

void pixelPrepareInputs(void*, PixelFftProgram* p) { assignPixelInputs(*p); }
void pixelPrepareConstants(void*, PixelFftProgram* p) { assignPixelConstants(*p); }
void pixelFreeOutput(void*, PixelFftProgram* p) { releasePixelOutput(*p); }
void vertexPrepareInputs(void*, VertexFftProgram* p) { assignVertexInputs(*p); }
void vertexPrepareOutputs(void*, VertexFftProgram* p) { resetVertexOutputs(*p); }
void vertexFreeOutput(void*, VertexFftProgram* p) { releaseVertexOutput(*p); }

const ShaderInfo* info(const void* output) { return static_cast<const ShaderInfo*>(output); }

DWORD microcodeBytes(const void* output) {
    return std::min<DWORD>(info(output)->microcodeSize, MICROCODE_CAPACITY_BYTES);
}

} // namespace

// ---------------------------------------------------------------------------
// Pixel programs

PixelProgramManager::~PixelProgramManager() {
    for (PixelFftProgram*& p : fixed_) {
        if (p)
            cache_.deleteProgram(p);
        p = nullptr;
    }
    if (cacheCreated_)
        cache_.destroy();
}

PixelFftProgram* PixelProgramManager::createWithOutput(const PixelFftKey& key) {
    PixelFftProgram* p = cache_.createProgram(key);
    if (!p)
        return nullptr;
    p->output = allocatePixelOutput();
    if (!p->output) {
        cache_.deleteProgram(p);
        return nullptr;
    }
    return p;
}

void PixelProgramManager::discard(PixelFftProgram* program) { cache_.deleteProgram(program); }

HRESULT PixelProgramManager::init(BackendContext context, BackendGpuProgram gpuProgram, ProgramCompiler* compiler) {
    context_ = context;
    gpuProgram_ = gpuProgram;
    compiler_ = compiler;
    DWORD values[3] = {};
    if (dv_gpushader_supportedvalues(5, values) != 0)
        return E_FAIL;
    constantCapacity_ = values[1];
    if (cache_.create(pixelCacheLimits(constantCapacity_)) != FFT_SUCCESS)
        return E_FAIL;
    cacheCreated_ = true;
    cache_.setFreeCallback(pixelFreeOutput, this);
    cache_.setPrepareCallbacks(pixelPrepareInputs, pixelPrepareConstants, this);

    void (*const writers[2])(PixelFftProgram&) = {writeConstantColorPixelProgram, writeTexturePixelProgram};
    for (uint32_t i = 0; i < 2; ++i) {
        fixed_[i] = createWithOutput(key_);
        if (!fixed_[i])
            return E_FAIL;
        writers[i](*fixed_[i]);
        if (!compiler_ || !compiler_->compilePixelProgram(*fixed_[i], constantCapacity_))
            return E_FAIL;
        fixed_[i]->compileState = PROGRAM_COMPILED;
    }
    return S_OK;
}

void PixelProgramManager::bind(PixelFftProgram* program) {
    cache_.setCurrent(program);
    const int types[1] = {5};
    const void* microcode[1] = {info(program->output)->microcode};
    const DWORD sizes[1] = {microcodeBytes(program->output)};
    dv_gpuprogram_setshaderbinary(gpuProgram_, 1, types, microcode, sizes);
}

void PixelProgramManager::uploadConstants(const FixedFunctionState& state, PixelFftProgram& program) {
    if (state.stateSerial == 0 || &program != computedProgram_ || state.stateSerial != computedSerial_) {
        computePixelConstants(state, fog_, program);
        computedProgram_ = &program;
        computedSerial_ = state.stateSerial;
    }
    uploadPixelConstants(context_, program);
}

PixelFftProgram* PixelProgramManager::findOrCompile(const FixedFunctionState& state) {
    buildPixelKey(state, key_, fog_);
    // The bound program is the usual answer; it is in the cache under its key.
    PixelFftProgram* p = cache_.current();
    if (!p || !(p->key == key_))
        p = cache_.lookup(key_);
    if (p)
        return p->compileState == PROGRAM_COMPILED ? p : nullptr;
    p = createWithOutput(key_);
    if (!p)
        return nullptr;
    if (cache_.generateProgram(p) != FFT_SUCCESS) {
        discard(p);
        return nullptr;
    }
    cache_.insert(p);
    if (!compiler_->compilePixelProgram(*p, constantCapacity_)) {
        p->compileState = PROGRAM_COMPILE_FAILED;
        return nullptr;
    }
    p->compileState = PROGRAM_COMPILED;
    cache_.setReady();
    return p;
}

HRESULT PixelProgramManager::prepare(const FixedFunctionState& state) {
    PixelFftProgram* p = cache_.current();
    // Nothing changed since the bound program was chosen: its key would come
    // out the same and name the same program.
    const bool unchanged = state.stateSerial != 0 && state.stateSerial == boundSerial_ && p;
    boundSerial_ = 0;
    if (!unchanged) {
        p = findOrCompile(state);
        if (!p)
            return E_FAIL;
    }
    bind(p);
    uploadConstants(state, *p);
    boundSerial_ = state.stateSerial;
    return S_OK;
}

void uploadPixelConstants(BackendContext context, const PixelFftProgram& program) {
    if (program.constantCount == 0)
        return;
    float misc[4];
    pixelMiscConstant(misc);
    auto load = [&](uint32_t reg, const float* values) {
        dv_gpuprogram_loadconstants(context, 0, 1, static_cast<int>(reg * 4), 4, 1, values);
    };
    load(program.constMisc, misc);
    load(program.constFogColor, program.fogColorValue);
    load(program.constFog, program.fogValue);
    if (!program.texFactorData || !program.texFactorStageUsed)
        return;
    for (uint32_t s = 0; s < PixelFftCache::TEXTURE_FACTOR_SLOTS; ++s)
        if (program.texFactorStageUsed[s] == 1)
            load(program.constTexFactor[s], program.texFactorData + 4 * s);
}

// ---------------------------------------------------------------------------
// Vertex programs

VertexProgramManager::~VertexProgramManager() {
    for (VertexFftProgram*& p : fixed_) {
        if (p)
            cache_.deleteProgram(p);
        p = nullptr;
    }
    for (VertexFftProgram*& p : variants_) {
        if (p)
            cache_.deleteProgram(p);
        p = nullptr;
    }
    if (cacheCreated_)
        cache_.destroy();
}

VertexFftProgram* VertexProgramManager::createWithOutput(const VertexFftKey& key) {
    VertexFftProgram* p = cache_.createProgram(key, owner_, 0);
    if (!p)
        return nullptr;
    p->output = allocateVertexOutput();
    if (!p->output) {
        cache_.deleteProgram(p);
        return nullptr;
    }
    return p;
}

void VertexProgramManager::discard(VertexFftProgram* program) { cache_.deleteProgram(program); }

HRESULT VertexProgramManager::init(BackendContext context, BackendGpuProgram gpuProgram, ProgramCompiler* compiler,
                                   void* owner) {
    context_ = context;
    gpuProgram_ = gpuProgram;
    compiler_ = compiler;
    owner_ = owner;
    for (int32_t& entry : attributeMap_)
        entry = -1;
    DWORD values[3] = {};
    if (dv_gpushader_supportedvalues(4, values) != 0)
        return E_FAIL;
    constantCapacity_ = values[1];
    if (cache_.create(vertexCacheLimits(constantCapacity_)) != FFT_SUCCESS)
        return E_FAIL;
    cacheCreated_ = true;
    cache_.setPrepareCallbacks(vertexPrepareInputs, vertexPrepareOutputs, this);
    cache_.setFreeCallback(vertexFreeOutput, this);
    if (!compiler_)
        return E_FAIL;

    void (*const writers[2])(VertexFftProgram&) = {writePassThroughVertexProgram, writePassThroughTexVertexProgram};
    key_.control = (key_.control & ~VC_POSITION_MASK) | (POSITION_IDENTITY << VC_POSITION_SHIFT);
    for (uint32_t i = 0; i < 2; ++i) {
        fixed_[i] = createWithOutput(key_);
        if (!fixed_[i])
            return E_FAIL;
        writers[i](*fixed_[i]);
        if (!compiler_->compileVertexProgram(*fixed_[i], constantCapacity_))
            return E_FAIL;
        fixed_[i]->compileState = PROGRAM_COMPILED;
    }
    static constexpr uint32_t VARIANTS[3] = {POSITION_PRETRANSFORMED, POSITION_IDENTITY, POSITION_GENERAL};
    HRESULT hr = S_OK;
    for (uint32_t i = 0; i < 3 && hr == S_OK; ++i) {
        key_.control = (key_.control & ~VC_POSITION_MASK) | VC_PREBUILT | (VARIANTS[i] << VC_POSITION_SHIFT);
        variants_[i] = createWithOutput(key_);
        if (!variants_[i] || cache_.generateProgram(variants_[i]) != FFT_SUCCESS ||
            !compiler_->compileVertexProgram(*variants_[i], constantCapacity_)) {
            hr = E_FAIL;
            break;
        }
        variants_[i]->compileState = PROGRAM_COMPILED;
    }
    key_.control &= ~VC_PREBUILT;
    return hr;
}

VertexFftProgram* VertexProgramManager::selectVariant(const VertexFftProgram* program) const {
    const uint32_t variant = program ? program->key.positionVariant() : POSITION_GENERAL;
    return variant == POSITION_PRETRANSFORMED ? variants_[0] : variant == POSITION_IDENTITY ? variants_[1] : variants_[2];
}

void VertexProgramManager::bind(VertexFftProgram* program) {
    cache_.setCurrent(program);
    const VertexFftProgram* variant = selectVariant(program);
    const void* variantCode = variant && variant->output ? info(variant->output)->microcode : nullptr;
    const DWORD variantSize = variantCode ? microcodeBytes(variant->output) : 0;
    const int types[3] = {0, 1, 4};
    const void* microcode[3] = {variantCode, info(program->output)->microcode, info(program->output)->microcode};
    const DWORD size = microcodeBytes(program->output);
    const DWORD sizes[3] = {variantSize, size, size};
    dv_gpuprogram_setshaderbinary(gpuProgram_, 3, types, microcode, sizes);
}

VertexFftProgram* VertexProgramManager::findOrCompile(const FixedFunctionState& state) {
    buildVertexKey(state, key_, fog_);
    VertexFftProgram* p = cache_.current();
    if (!p || !(p->key == key_))
        p = cache_.lookup(key_);
    if (p)
        return p->compileState == PROGRAM_COMPILED ? p : nullptr;
    p = createWithOutput(key_);
    if (!p)
        return nullptr;
    if (cache_.generateProgram(p) != FFT_SUCCESS) {
        discard(p);
        return nullptr;
    }
    cache_.insert(p);
    if (!compiler_->compileVertexProgram(*p, constantCapacity_)) {
        p->compileState = PROGRAM_COMPILE_FAILED;
        return nullptr;
    }
    p->compileState = PROGRAM_COMPILED;
    return p;
}

HRESULT VertexProgramManager::prepare(const FixedFunctionState& state) {
    VertexFftProgram* p = cache_.current();
    // As for the pixel program: an unchanged state keeps the bound program.
    const bool unchanged = state.stateSerial != 0 && state.stateSerial == boundSerial_ && p;
    boundSerial_ = 0;
    if (!unchanged) {
        p = findOrCompile(state);
        if (!p)
            return E_FAIL;
    }
    bind(p);
    if (p->constantCount != 0) {
        if (state.stateSerial == 0 || p != computedProgram_ || state.stateSerial != computedSerial_) {
            computeVertexConstants(state, fog_, *p);
            computedProgram_ = p;
            computedSerial_ = state.stateSerial;
        }
        dv_gpuprogram_loadconstants(context_, 0, 0, 0, 4, static_cast<int>(p->constantCount), p->constantData);
    }
    boundSerial_ = state.stateSerial;
    return S_OK;
}

} // namespace d3dm
