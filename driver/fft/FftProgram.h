// Fixed-function program objects, their caches, the IL token stream the
// translators write into, and the temporary-register allocator.
//
// Each program manager keeps one cache: a chained hash table keyed by the
// fixed-function key, grown when a chain gets long and flushed as a whole
// when the number of insertions passes its limit. A flush never frees the
// program that is currently bound: that one is kept aside until another
// program is bound or the cache is destroyed, so the backend and the
// managers never see a freed program.
#pragma once

#include <cstdint>
#include <cstring>

#include "driver/fft/FftKeys.h"

namespace d3dm::fft {

// ---------------------------------------------------------------------------
// Result codes

using FftResult = int32_t;
constexpr FftResult FFT_SUCCESS = 0;
constexpr FftResult FFT_ERROR_INVALID_OBJ = 1;
constexpr FftResult FFT_ERROR_VECTOR_NOT_PRESENT = 2;
constexpr FftResult FFT_ERROR_INVALID_INDEX = 3;
constexpr FftResult FFT_ERROR_INVALID_VALUE = 4;
constexpr FftResult FFT_ERROR_EMPTY_SHADER = 5;
constexpr FftResult FFT_ERROR_OUT_OF_CONSTANT_SPACE = 6;
constexpr FftResult FFT_ERROR_OUT_OF_TEMP_SPACE = 7;
constexpr FftResult FFT_ERROR_OUT_OF_MEMORY = 8;
constexpr FftResult FFT_ERROR_INVALID_FILENAME = 9;
// A cache's error word after the cache was destroyed; it has no name.
constexpr FftResult FFT_CACHE_DESTROYED = 20;

const char* fftErrorName(FftResult code);
// Prints "DODO3ZI: FFT Error: <name>" to standard output and returns `code`.
FftResult fftReportError(FftResult code);

// ---------------------------------------------------------------------------
// Memory of the translator: zeroed blocks. A failed allocation answers null.

void* fftCalloc(uint32_t count, uint32_t size);
void fftFree(void* block);

// ---------------------------------------------------------------------------
// IL token stream

struct IlTokenStream {
    uint32_t count;
    uint32_t capacity;
    uint32_t* items;

    void init() {
        count = capacity = 0;
        items = nullptr;
    }
    // Grows by 128 tokens when full. When the larger array cannot be
    // allocated the token is dropped and the stream is marked failed: its
    // program must not be compiled.
    void append(uint32_t token);
    void release();
    bool failed() const { return capacity == UINT32_MAX; }
};

// ---------------------------------------------------------------------------
// Temporary registers

constexpr int32_t REG_WHOLE = 0;   // x, y, z, w
constexpr int32_t REG_XYZ = 1;     // x, y, z
constexpr int32_t REG_SCALAR = 2;  // one component

struct FftRegister {
    int32_t kind;
    int32_t number;       // -1 when none
    uint32_t mask[4];     // 1 = the component belongs to the allocation
    uint32_t swizzle[4];  // component selects 0-3, 4 = none

    bool allocated() const { return number >= 0; }
    void clear() { std::memset(this, 0xFF, sizeof *this); }
};

struct FftRegisterAllocator {
    uint8_t* componentUse;  // four bytes per register
    uint32_t highWater;     // one past the highest register ever handed out
    uint32_t size;          // registers in componentUse

    FftResult create(uint32_t registers);
    void destroy();
    FftResult allocate(uint32_t limit, int32_t kind, FftRegister& record);
    FftResult allocateAt(uint32_t number, FftRegister& record);
    FftResult release(FftRegister& record);
};

// ---------------------------------------------------------------------------
// Constant layout: (kind, index) pairs

struct FftConstantLayout {
    uint32_t* kinds;
    uint32_t* indices;
    uint32_t count;
    uint32_t capacity;

    FftResult create(uint32_t pairCapacity);
    void destroy();
};

// ---------------------------------------------------------------------------
// Programs

// Compile state of a program (the managers set it).
constexpr uint32_t PROGRAM_NOT_COMPILED = 0;
constexpr uint32_t PROGRAM_COMPILED = 1;
constexpr uint32_t PROGRAM_COMPILE_FAILED = 2;

class PixelFftCache;
class VertexFftCache;

struct PixelFftProgram {
    PixelFftKey key;
    PixelFftCache* cache;
    void* output;  // compiler output record, owned through the manager
    uint32_t insertionNumber;
    uint32_t shadeMask;
    int32_t interpolatorSlots[FFT_STAGE_COUNT];
    uint32_t constantCount;
    uint32_t texCoordInputs[FFT_STAGE_COUNT];
    uint32_t fogInput;
    uint32_t depthInput;
    FftConstantLayout layout;
    uint32_t constMisc;
    uint32_t constFog;
    uint32_t constFogColor;
    uint32_t constTexFactor[FFT_STAGE_COUNT];
    FftRegister regFog;
    FftRegister regColorSum;
    FftRegister regTexture[FFT_STAGE_COUNT];
    FftRegister regResult[FFT_STAGE_COUNT];
    FftRegisterAllocator allocator;
    uint32_t texFactorUsedCount;
    uint8_t texFactorUsed;
    uint8_t* texFactorStageUsed;  // one byte per texture-factor slot
    float* texFactorData;         // four floats per slot
    float fogColorValue[4];       // cFogColor, computed before each upload
    float fogValue[4];            // cFog
    IlTokenStream tokens;
    uint32_t compileState;
    PixelFftProgram* next;
    // The context's change clock when the constants were last computed
    // (0: never); see ProgramManager::refreshConstants.
    uint64_t constantsStamp;
};

// Work registers of the vertex translator.
enum VertexRegister : uint32_t {
    VR_EYE_POSITION,
    VR_EYE_NORMAL,
    VR_POSITION_LENGTH_SQUARED,
    VR_INVERSE_POSITION_LENGTH,
    VR_EYE_VECTOR,
    VR_REFLECTION,
    VR_FOG_MARKER,
    VR_DIFFUSE_SUM,
    VR_SPECULAR_SUM,
    VR_MATERIAL_AMBIENT,
    VR_MATERIAL_DIFFUSE,
    VR_MATERIAL_SPECULAR,
    VR_EXPORT,
    VR_LIGHT_VECTOR,                                        // + light, 8 records
    VR_LIGHT_DISTANCE = VR_LIGHT_VECTOR + FFT_LIGHT_COUNT,  // + light
    VR_COUNT = VR_LIGHT_DISTANCE + FFT_LIGHT_COUNT,
};
static_assert(VR_COUNT <= 40);

// Kinds of vertex constants (VertexConstantKind).
enum VertexConstantKind : uint32_t {
    VCK_COMBINED_TRANSFORM = 0,
    VCK_WORLD_VIEW = 1,
    VCK_INVERSE_WORLD_VIEW = 2,
    VCK_TEXTURE_MATRIX = 4,
    VCK_LIGHT_AMBIENT = 5,
    VCK_LIGHT_DIFFUSE = 6,
    VCK_LIGHT_SPECULAR = 7,
    VCK_LIGHT_POSITION = 8,
    VCK_LIGHT_DIRECTION = 9,
    VCK_LIGHT_ATTENUATION = 12,
    VCK_MATERIAL_AMBIENT = 15,
    VCK_MATERIAL_DIFFUSE = 16,
    VCK_MATERIAL_SPECULAR = 17,
    VCK_MATERIAL_POWER = 19,
    VCK_AMBIENT_COLOR = 20,
    VCK_FOG = 21,
    VCK_ZERO = 32,
    VCK_ONE = 33,
    VCK_TWO = 34,
    VCK_FOUR = 35,
    VCK_EIGHT = 36,
    VCK_SIXTEEN = 37,
    VCK_255 = 38,
    VCK_HALF = 39,
    VCK_INV_255 = 40,
    VCK_VIEWPORT_SCALE = 41,
    VCK_VIEWPORT_OFFSET = 42,
    VCK_KIND_COUNT = 43,
};

// Registers a vertex constant of `kind` takes (4 for matrices, else 1).
inline uint32_t vertexConstantRegisters(uint32_t kind) {
    return kind == VCK_COMBINED_TRANSFORM || kind == VCK_WORLD_VIEW ||
                   kind == VCK_INVERSE_WORLD_VIEW || kind == VCK_TEXTURE_MATRIX
               ? 4
               : 1;
}

// The sections of a vertex layout's recomputed pairs, in layout order: the
// transforms, the lights, the material and ambient colour, the texture
// matrices, the fog parameters.
enum VertexConstantSection : uint32_t {
    VCS_TRANSFORMS,
    VCS_LIGHTS,
    VCS_MATERIAL,
    VCS_TEXTURE_MATRICES,
    VCS_FOG,
    VERTEX_CONSTANT_SECTIONS
};

struct VertexFftProgram {
    void* context;
    VertexFftKey key;
    VertexFftCache* cache;
    uint8_t creationValue;
    void* output;
    uint32_t insertionNumber;
    uint32_t constantCount;
    float* constantData;  // four floats per register
    FftConstantLayout layout;
    // Pairs before the constants of fixed value and the viewport: the ones
    // that are recomputed pair by pair before each draw.
    uint32_t dynamicPairCount;
    // Those pairs in sections of kinds that read the same state (see
    // VertexConstantSection): section s holds pairs sectionPair[s] up to
    // sectionPair[s + 1], the first at register sectionRegister[s]. A
    // change skips the sections that do not read it without visiting them.
    uint16_t sectionPair[VERTEX_CONSTANT_SECTIONS + 1];
    uint16_t sectionRegister[VERTEX_CONSTANT_SECTIONS];
    uint32_t sectionsUsed;  // bit s: section s holds a pair
    // The registers of the transforms section's matrices in constantData,
    // by kind (combined, world x view, its inverse), set with the layout:
    // null for a matrix the layout does not hold or whose four registers
    // do not fit the count.
    float* transformData[VCK_INVERSE_WORLD_VIEW + 1];
    // Input registers (V numbers), -1 when absent.
    int32_t inputPosition;
    int32_t inputNormal;
    int32_t inputDiffuse;
    int32_t inputSpecular;
    int32_t inputTexCoord[FFT_STAGE_COUNT];
    int32_t inputCount;
    // Output registers.
    int32_t outputPosition;
    int32_t outputDiffuse;
    int32_t outputSpecular;
    int32_t outputTexCoord[FFT_STAGE_COUNT];
    int32_t outputFog;
    int32_t outputDepth;
    // First constant register of each kind; per light and per stage for
    // the kinds that have an index. -1 when the layout has none.
    int32_t constRegister[VCK_KIND_COUNT];
    int32_t constLight[FFT_LIGHT_COUNT][VCK_LIGHT_ATTENUATION + 1];
    int32_t constStage[FFT_STAGE_COUNT];
    FftRegister regs[40];
    FftRegisterAllocator allocator;
    IlTokenStream tokens;
    uint32_t compileState;
    VertexFftProgram* next;
    uint64_t constantsStamp;  // as for pixel programs
};

// ---------------------------------------------------------------------------
// Caches

struct FftCacheLimits {
    uint32_t temporaryLimit;
    uint32_t constantCapacity;
    uint32_t initialBuckets;
    uint32_t bucketIncrement;
    uint32_t chainThreshold;
    uint32_t maxBuckets;
    uint32_t maxPrograms;
};

FftCacheLimits pixelCacheLimits(uint32_t constantCapacity);
FftCacheLimits vertexCacheLimits(uint32_t constantCapacity);

// The chained hash table shared by both caches, keyed by KEY_WORDS words.
// Each cache derives from it and supplies freeProgram (releases what the
// program owns).
template <class Program, class Key, uint32_t KEY_WORDS>
class FftProgramTable {
public:
    using ProgramCallback = void (*)(void* user, Program* program);

    FftResult create(const FftCacheLimits& limits);
    Program* lookup(const Key& key);
    void insert(Program* program);
    void flush();
    void destroy();
    void grow(uint32_t increment);

    // Releases what the program owns, calls the free callback, and frees
    // the object itself.
    void deleteProgram(Program* program);
    virtual void freeProgram(Program* program) = 0;

    // The bound program: never freed by a flush while it is bound.
    Program* current() const { return current_; }
    void setCurrent(Program* program);

    void setPrepareCallbacks(ProgramCallback a, ProgramCallback b, void* user) {
        prepareA_ = a;
        prepareB_ = b;
        user_ = user;
    }
    void setFreeCallback(ProgramCallback callback, void* user) {
        freeCallback_ = callback;
        freeUser_ = user;
    }

    const FftCacheLimits& limits() const { return limits_; }
    uint32_t bucketCount() const { return bucketCount_; }
    uint32_t programCount() const { return programCount_; }
    FftResult error() const { return error_; }
    void setError(FftResult error) { error_ = error; }
    bool ready() const { return ready_ != 0; }
    void setReady() { ready_ = 1; }
    // Number of programs that are linked in the table now.
    uint32_t liveProgramCount() const;

    virtual ~FftProgramTable() = default;

protected:
    void runPrepare(Program* program) {
        if (prepareA_) prepareA_(user_, program);
        if (prepareB_) prepareB_(user_, program);
    }

    FftCacheLimits limits_{};
    Program** buckets_ = nullptr;
    uint32_t bucketCount_ = 0;
    uint32_t simpleHash_ = 0;
    uint32_t programCount_ = 0;
    uint32_t clearedCounter_ = 0;
    uint32_t ready_ = 0;
    FftResult error_ = FFT_SUCCESS;
    ProgramCallback prepareA_ = nullptr;
    ProgramCallback prepareB_ = nullptr;
    void* user_ = nullptr;
    ProgramCallback freeCallback_ = nullptr;
    void* freeUser_ = nullptr;
    Program* current_ = nullptr;
    // The bound program that a flush took out of the table.
    Program* retired_ = nullptr;
    // The program bound before the current one while it is in the table
    // (a flush deletes it, or retires it when it is bound again).
    Program* previous_ = nullptr;
};

class PixelFftCache : public FftProgramTable<PixelFftProgram, PixelFftKey, PIXEL_KEY_WORDS> {
public:
    static constexpr uint32_t TEXTURE_FACTOR_SLOTS = 4;
    static constexpr uint32_t ALLOCATE_CONSTANT_DATA = 1;

    PixelFftProgram* createProgram(const PixelFftKey& key);
    // Prepare callbacks, translation, constant count. Result in error().
    FftResult generateProgram(PixelFftProgram* program);
    void freeProgram(PixelFftProgram* program) override;
};

// The world x view product, with the world and view transforms it was
// computed from, for a state that does not carry the context's product.
struct WorldViewMemo {
    bool valid = false;
    bool hasProduct = false;
    TransformRecord world{};
    TransformRecord view{};
    float product[16] = {};
};

// The inverse transposes of the last distinct world x view products, each
// kept with the product's words it was computed from. A scene draws each
// object with its own world transform, so the same few products come back
// draw after draw and frame after frame: each is inverted once while it
// stays here. A product is looked up word for word (the inverse is a
// function of those words alone); a new one replaces the oldest. A new
// product that differs from a kept one only in its move (words 12-14: an
// object moved, not turned) takes the kept entry's inverse with its last
// register finished from the move, in that entry's place, when the entry
// keeps its parts and the fixed-point steps allow it.
struct InverseWorldViewMemo {
    static constexpr uint32_t ENTRIES = 4;
    struct Entry {
        uint32_t product[16];
        // The inverse transpose as its four constant registers hold it
        // (register i: column i), ready to be copied.
        float registers[16];
        // What the move does not change in the inverse (valid for a product
        // of the affine form kept once a product of its turn was seen
        // before it: an object seen to move).
        AffineInverseParts parts;
    };
    Entry entries[ENTRIES];
    uint32_t filled = 0;  // entries in use
    uint32_t next = 0;    // the entry the next new product takes
    // The entry a move was last finished in or whose parts were last kept
    // (ENTRIES when none): looked at first for the next move.
    uint32_t moving = ENTRIES;
    // The entry whose inverse was given last (ENTRIES + 1 when none, a
    // value `moving` never holds): after a move alone, the product it holds
    // is of the new product's turn.
    uint32_t last = ENTRIES + 1;
};

class VertexFftCache : public FftProgramTable<VertexFftProgram, VertexFftKey, VERTEX_KEY_WORDS> {
public:
    VertexFftProgram* createProgram(const VertexFftKey& key, void* context, uint8_t creationValue);
    // Prepare callbacks, constant layout, translation. Result in error().
    FftResult generateProgram(VertexFftProgram* program);
    void freeProgram(VertexFftProgram* program) override;

    WorldViewMemo worldView;
    InverseWorldViewMemo inverses;
};

extern template class FftProgramTable<PixelFftProgram, PixelFftKey, PIXEL_KEY_WORDS>;
extern template class FftProgramTable<VertexFftProgram, VertexFftKey, VERTEX_KEY_WORDS>;

}  // namespace d3dm::fft
