// Fixed-function constants: the values of a program's constant registers,
// recomputed from the state before each draw that uses the program.
//
// Matrices are stored with register first + i holding column i of the
// row-major matrix (elements i, 4 + i, 8 + i, 12 + i), so that a dot
// product of that register with a row vector gives component i of the
// vector times the matrix. All arithmetic is single precision except where
// a square root or logarithm is taken in double precision and rounded.
#include "driver/fft/FftConstants.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

namespace d3dm::fft {
namespace {

const float INV_255 = std::bit_cast<float>(0x3B808081u);

float word(uint32_t w) { return std::bit_cast<float>(w); }

void put(float* reg, float x, float y, float z, float w) {
    reg[0] = x;
    reg[1] = y;
    reg[2] = z;
    reg[3] = w;
}

void putWords(float* reg, const uint32_t* words) { std::memcpy(reg, words, 16); }

// Four lanes of single-precision or 32-bit integer arithmetic; each lane
// computes what the scalar form computes for its element.
using Float4 = float __attribute__((vector_size(16)));
using Int4 = int32_t __attribute__((vector_size(16)));

// The constants of the 16.16 conversions in all four lanes.
constexpr Float4 FIXED_ONE4 = {65536.0f, 65536.0f, 65536.0f, 65536.0f};
constexpr float FIXED_UNIT = std::bit_cast<float>(0x37800000u);  // 2^-16
constexpr Float4 FIXED_UNIT4 = {FIXED_UNIT, FIXED_UNIT, FIXED_UNIT, FIXED_UNIT};
// 2^31, the first magnitude outside the range of a 32-bit integer.
constexpr Float4 INT_RANGE4 = {2147483648.0f, 2147483648.0f, 2147483648.0f, 2147483648.0f};
constexpr Int4 MAGNITUDE_BITS4 = {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};

// floatsToFixed16 when every value converts inside the range, as a
// transform's values almost always do: then every lane is a plain
// conversion, checked once for all sixteen. False, with nothing written,
// when some value does not.
// The matrix comes as its four rows.
[[gnu::always_inline]] inline bool fixed16sInsideRange(const Float4 (&rows)[4], int32_t out[16]) {
    Float4 scaled[4];
    Int4 inside = {-1, -1, -1, -1};
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        scaled[i] = rows[i] * FIXED_ONE4;
        // |value| below 2^31 (false for NaN); -2^31 itself, which converts,
        // takes the lane-by-lane path.
        const Int4 magnitude = std::bit_cast<Int4>(scaled[i]) & MAGNITUDE_BITS4;
        inside &= std::bit_cast<Float4>(magnitude) < INT_RANGE4;
    }
    uint64_t halves[2];
    std::memcpy(halves, &inside, sizeof halves);
    if ((halves[0] & halves[1]) != ~uint64_t{0}) return false;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        const Int4 fixed = __builtin_convertvector(scaled[i], Int4);
        std::memcpy(out + 4 * i, &fixed, sizeof fixed);
    }
    return true;
}

// The row-major matrix as four registers, register i holding column i
// (elements i, 4 + i, 8 + i, 12 + i): a transpose by lane moves, which copy
// every value's bits.
void putMatrix(float* first, const float m[16]) {
    Float4 r0, r1, r2, r3;
    std::memcpy(&r0, m, sizeof r0);
    std::memcpy(&r1, m + 4, sizeof r1);
    std::memcpy(&r2, m + 8, sizeof r2);
    std::memcpy(&r3, m + 12, sizeof r3);
    const Float4 low01 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);   // m0 m4 m1 m5
    const Float4 high01 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);  // m2 m6 m3 m7
    const Float4 low23 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);   // m8 m12 m9 m13
    const Float4 high23 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);  // m10 m14 m11 m15
    const Float4 columns[4] = {__builtin_shufflevector(low01, low23, 0, 1, 4, 5),
                               __builtin_shufflevector(low01, low23, 2, 3, 6, 7),
                               __builtin_shufflevector(high01, high23, 0, 1, 4, 5),
                               __builtin_shufflevector(high01, high23, 2, 3, 6, 7)};
    std::memcpy(first, columns, sizeof columns);
}

// Row 3 of the row-major matrix alone into the registers putMatrix fills
// (element 12 + i is the last value of register i), the rest left as it is.
void putLastRow(float* first, const float m[16]) {
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) first[4 * i + 3] = m[12 + i];
}

void putColorBytes(float* reg, const uint32_t* bytes) {
    for (uint32_t c = 0; c < 4; ++c)
        reg[c] = static_cast<float>(bytes ? bytes[c] & 0xFF : 0) * INV_255;
}

// World x view, each operand converted from fixed point when needed.
void worldView(const FixedFunctionState& state, float out[16]) {
    if (state.world && state.view) {
        multiplyTransforms(out, *state.view, *state.world);
    } else {
        for (int i = 0; i < 16; ++i) out[i] = (i % 5 == 0) ? 1.0f : 0.0f;
    }
}

// Keeps the memo only while it was made from the state's world and view
// transforms (compared word for word, so a fixed-point and a float record
// of the same values count as different).
void forgetChangedWorldView(const FixedFunctionState& state, WorldViewMemo& memo) {
    const bool both = state.world && state.view;
    if (memo.valid && both && std::memcmp(&memo.world, state.world, sizeof memo.world) == 0 &&
        std::memcmp(&memo.view, state.view, sizeof memo.view) == 0)
        return;
    memo.valid = both;
    memo.hasProduct = false;
    if (both) {
        memo.world = *state.world;
        memo.view = *state.view;
    }
}

// The PendingChange bits a constant of `kind` (with its layout index)
// reads: a table by kind (the fixed values and kinds no layout produces read
// nothing), and a texture matrix its own stage.
struct ConstantInputTable {
    uint32_t bits[VCK_KIND_COUNT] = {};
    constexpr ConstantInputTable() {
        bits[VCK_COMBINED_TRANSFORM] = PENDING_TRANSFORMS;
        bits[VCK_WORLD_VIEW] = bits[VCK_INVERSE_WORLD_VIEW] = PENDING_WORLD | PENDING_VIEW;
        bits[VCK_LIGHT_AMBIENT] = bits[VCK_LIGHT_DIFFUSE] = bits[VCK_LIGHT_SPECULAR] =
            bits[VCK_LIGHT_ATTENUATION] = PENDING_LIGHTS;
        bits[VCK_LIGHT_POSITION] = bits[VCK_LIGHT_DIRECTION] = PENDING_LIGHTS | PENDING_VIEW;
        bits[VCK_MATERIAL_AMBIENT] = bits[VCK_MATERIAL_DIFFUSE] = bits[VCK_MATERIAL_SPECULAR] =
            bits[VCK_MATERIAL_POWER] = PENDING_MATERIAL;
        bits[VCK_AMBIENT_COLOR] = PENDING_AMBIENT;
        bits[VCK_FOG] = PENDING_FOG | PENDING_PROJECTION;
    }
};
constexpr ConstantInputTable CONSTANT_INPUTS;

// What the kinds of each VertexConstantSection read, together.
constexpr uint32_t SECTION_INPUTS[VERTEX_CONSTANT_SECTIONS] = {
    PENDING_TRANSFORMS | PENDING_WORLD_TURN,  // combined, world x view and its inverse
    PENDING_LIGHTS | PENDING_VIEW,            // a light's colours, position, direction
    PENDING_MATERIAL | PENDING_AMBIENT,       // the material and the ambient colour
    PENDING_STAGES,                           // the texture matrices
    PENDING_FOG | PENDING_PROJECTION,         // the fog parameters
};
constexpr uint32_t LATER_SECTION_INPUTS =
    SECTION_INPUTS[VCS_LIGHTS] | SECTION_INPUTS[VCS_MATERIAL] |
    SECTION_INPUTS[VCS_TEXTURE_MATRICES] | SECTION_INPUTS[VCS_FOG];

uint32_t constantInputs(uint32_t kind, uint32_t index) {
    if (kind >= VCK_KIND_COUNT) return 0;
    if (kind == VCK_TEXTURE_MATRIX) return PENDING_STAGE0 << (index % FFT_STAGE_COUNT);
    return CONSTANT_INPUTS.bits[kind];
}

// The memo's world x view, made on first use.
const float* memoProduct(const FixedFunctionState& state, WorldViewMemo& memo) {
    if (!memo.hasProduct) {
        worldView(state, memo.product);
        memo.hasProduct = true;
    }
    return memo.product;
}

// The transposed inverse of `product`, taken in 16.16 fixed point and
// converted back, as its four constant registers hold it: register i holds
// column i of the inverse transpose, which is row i of the inverse. `parts`,
// when given, receives what the product's move does not change; `kept`
// receives the product's words, from the rows read once for both. (In line
// in the steps that make a memo entry: a turned object's draw takes no call
// frame of its own for it.)
[[gnu::always_inline]] inline void invertProduct(const float product[16], uint32_t kept[16],
                                                 float registers[16],
                                                 AffineInverseParts* parts = nullptr) {
    int32_t fixed[16], inverse[16] = {};
    Float4 rows[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        std::memcpy(&rows[i], product + 4 * i, sizeof rows[i]);
        std::memcpy(kept + 4 * i, &rows[i], sizeof rows[i]);
    }
    if (!fixed16sInsideRange(rows, fixed)) floatsToFixed16(product, fixed);
    if (parts)
        invertFixedMatrix(fixed, inverse, *parts);
    else
        invertFixedMatrix(fixed, inverse);
    fixed16sToFloats(inverse, registers);
}

// Two words of a product at a time (pair i: words 2i and 2i + 1).
uint64_t wordPair(const void* words, int i) {
    uint64_t two;
    std::memcpy(&two, static_cast<const char*>(words) + 8 * i, sizeof two);
    return two;
}

// An entry whose product has the words of `product` outside its move
// (words 0-11 and 15): the first such entry whose parts are valid, else the
// first such entry; null when none has. Words 0 and 1 first: a product
// turned otherwise almost always differs there, and the entry is passed
// over in a step.
InverseWorldViewMemo::Entry* turnedAlike(const float product[16], InverseWorldViewMemo& memo) {
    const uint64_t first = wordPair(product, 0);
    uint32_t word15;
    std::memcpy(&word15, product + 15, sizeof word15);
    // The entry the last move went to first: a moving object's next move
    // is found there in one comparison of the words.
    if (memo.moving < memo.filled) {
        InverseWorldViewMemo::Entry& e = memo.entries[memo.moving];
        uint64_t differ = (wordPair(e.product, 0) ^ first) | (e.product[15] ^ word15);
#pragma GCC unroll 5
        for (int i = 1; i < 6; ++i) differ |= wordPair(e.product, i) ^ wordPair(product, i);
        if (differ == 0 && e.parts.valid) return &e;
    }
    InverseWorldViewMemo::Entry* found = nullptr;
#pragma GCC unroll 4
    for (uint32_t n = 0; n < InverseWorldViewMemo::ENTRIES; ++n) {
        if (n == memo.filled) break;
        InverseWorldViewMemo::Entry& e = memo.entries[n];
        if (wordPair(e.product, 0) != first) continue;
        uint64_t rest = e.product[15] ^ word15;
#pragma GCC unroll 5
        for (int i = 1; i < 6; ++i) rest |= wordPair(e.product, i) ^ wordPair(product, i);
        if (rest != 0) continue;
        if (e.parts.valid) return &e;
        if (!found) found = &e;
    }
    return found;
}

// Words 12-15 of the matrix in 16.16 fixed point, as floatsToFixed16
// converts them: four lanes at once when all are inside the range.
void lastRowToFixed16(const float m[16], int32_t out[4]) {
    Float4 v;
    std::memcpy(&v, m + 12, sizeof v);
    const Float4 scaled = v * FIXED_ONE4;
    const Int4 magnitude = std::bit_cast<Int4>(scaled) & MAGNITUDE_BITS4;
    const Int4 inside = std::bit_cast<Float4>(magnitude) < INT_RANGE4;
    uint64_t halves[2];
    std::memcpy(halves, &inside, sizeof halves);
    if ((halves[0] & halves[1]) == ~uint64_t{0}) {
        const Int4 fixed = __builtin_convertvector(scaled, Int4);
        std::memcpy(out, &fixed, sizeof fixed);
        return;
    }
    for (int i = 0; i < 4; ++i) out[i] = floatToFixed16(m[12 + i]);
}

// Finishes the inverse of `product` in the entry of a kept product of the
// same turn whose parts are kept, when the move keeps both normalising
// shifts: its last register's first three values change, and the entry
// takes the product. False (the entry left as it was) otherwise.
bool finishMoved(const float product[16], InverseWorldViewMemo::Entry& e) {
    int32_t move[4];
    lastRowToFixed16(product, move);
    int32_t words[3];
    if (!invertMovedFixedMatrix(e.parts, move, words)) return false;
    std::memcpy(e.product, product, sizeof e.product);
    // Converted as fixed16sToFloats converts them.
    const float unit = std::bit_cast<float>(0x37800000u);
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) e.registers[12 + i] = static_cast<float>(words[i]) * unit;
    return true;
}

// The entry the next new product takes, its product written and its
// inverse taken without parts: that of a product of a turn no kept product
// has (a turned object's, or another object's first). (Out of line and
// apart from newInverse: the turned object's draw takes none of the
// search for a kept product of its turn.)
[[gnu::noinline]] const float* newTurnInverse(const float product[16], InverseWorldViewMemo& memo) {
    InverseWorldViewMemo::Entry& e = memo.entries[memo.next];
    memo.last = memo.next;
    memo.next = (memo.next + 1) % InverseWorldViewMemo::ENTRIES;
    if (memo.filled < InverseWorldViewMemo::ENTRIES) ++memo.filled;
    e.parts.valid = false;
    invertProduct(product, e.product, e.registers);
    return e.registers;
}

// The inverse of a product the memo does not hold. A product of the same
// turn as a kept one whose parts are kept (an object that moved on) takes
// that entry's place, its inverse finished from the move: the object's
// position before is not drawn again as often as other objects' kept
// products are, which it would push out of the memo. Any other product
// takes the entry the next new product takes. (Out of line: the search for
// a kept product, which every draw after a change of the world or view
// runs, stays small.)
[[gnu::noinline]] const float* newInverse(const float product[16], InverseWorldViewMemo& memo) {
    InverseWorldViewMemo::Entry* alike = turnedAlike(product, memo);
    // A kept product turned as this one: its inverse differs only in the
    // last register's first three values, when the move keeps both
    // normalising shifts.
    if (alike && alike->parts.valid && finishMoved(product, *alike)) {
        memo.moving = memo.last = static_cast<uint32_t>(alike - memo.entries);
        return alike->registers;
    }
    // The parts are kept only once the object has been seen to move: a
    // product of the same turn as a kept one. A product of a new turn (a
    // turned object, or the first of a moving one) is inverted without them;
    // a moving object's second product keeps them for the moves after it.
    if (!alike) return newTurnInverse(product, memo);
    InverseWorldViewMemo::Entry& e = memo.entries[memo.next];
    memo.last = memo.next;
    memo.next = (memo.next + 1) % InverseWorldViewMemo::ENTRIES;
    if (memo.filled < InverseWorldViewMemo::ENTRIES) ++memo.filled;
    invertProduct(product, e.product, e.registers, &e.parts);
    memo.moving = static_cast<uint32_t>(&e - memo.entries);
    return e.registers;
}

// The memo's inverse of `product` as its registers hold it, computed and
// kept when the memo does not hold it.
const float* inverseOf(const float product[16], InverseWorldViewMemo& memo) {
    // Word for word, two words at a time: words 0 and 1 first (a product
    // turned otherwise, a new turn or another object's, almost always
    // differs there, and is passed over in one comparison), then the last
    // row, then the rest.
    const uint64_t first = wordPair(product, 0);
    const uint64_t move0 = wordPair(product, 6), move1 = wordPair(product, 7);
    // A new turn (a turned object's) meets no kept product with its words 0
    // and 1: then no entry of its turn is looked for either.
    bool turnedKept = false;
    // (Unrolled over the memo's few entries.)
#pragma GCC unroll 4
    for (uint32_t n = 0; n < InverseWorldViewMemo::ENTRIES; ++n) {
        if (n == memo.filled) break;
        const uint32_t* kept = memo.entries[n].product;
        if (wordPair(kept, 0) != first) continue;
        turnedKept = true;
        if ((wordPair(kept, 6) ^ move0) | (wordPair(kept, 7) ^ move1)) continue;
        uint64_t rest = 0;
#pragma GCC unroll 5
        for (int i = 1; i < 6; ++i) rest |= wordPair(kept, i) ^ wordPair(product, i);
        if (rest == 0) {
            memo.last = n;
            return memo.entries[n].registers;
        }
    }
    return turnedKept ? newInverse(product, memo) : newTurnInverse(product, memo);
}

// The inverse of `product`, a move of the product the memo last gave an
// inverse for (words 0-11 and 15 equal), into `out`. A kept product equal
// to it gives its inverse. Else, when the entry last given is the one the
// last move went to (a moving object's), the inverse is finished there from
// its parts when it keeps them and the move keeps both normalising shifts;
// otherwise it is taken as inverseOf takes it, which finishes it in the
// moving object's entry when it can: an object of the same turn drawn
// between the moves (an unturned one, say) keeps its entry.
void movedInverse(const float product[16], InverseWorldViewMemo& memo, float out[16]) {
    // Word for word, words 12 and 13 first: the entries of the same turn
    // (the moved object's, and those of other objects turned alike) almost
    // always differ there, and are passed over in one comparison.
    const uint64_t move = wordPair(product, 6);
#pragma GCC unroll 4
    for (uint32_t n = 0; n < InverseWorldViewMemo::ENTRIES; ++n) {
        if (n == memo.filled) break;
        const uint32_t* kept = memo.entries[n].product;
        if (wordPair(kept, 6) != move) continue;
        uint64_t rest = wordPair(kept, 7) ^ wordPair(product, 7);
#pragma GCC unroll 6
        for (int i = 0; i < 6; ++i) rest |= wordPair(kept, i) ^ wordPair(product, i);
        if (rest == 0) {
            memo.last = n;
            std::memcpy(out, memo.entries[n].registers, 16 * sizeof(float));
            return;
        }
    }
    // (The two are equal only when both name an entry.)
    if (memo.last == memo.moving) {
        InverseWorldViewMemo::Entry& e = memo.entries[memo.last];
        if (e.parts.valid && finishMoved(product, e)) {
            std::memcpy(out, e.registers, sizeof e.registers);
            return;
        }
    }
    std::memcpy(out, newInverse(product, memo), 16 * sizeof(float));
}

}  // namespace

void writeFixedVertexConstants(VertexFftProgram& program) {
    if (!program.constantData) return;
    uint32_t reg = 0;
    for (uint32_t n = 0; n < program.layout.count; ++n) {
        const uint32_t kind = program.layout.kinds[n];
        const uint32_t registers = vertexConstantRegisters(kind);
        if (reg + registers > program.constantCount) break;
        float* out = program.constantData + 4 * reg;
        reg += registers;
        float v;
        switch (kind) {
            case VCK_ZERO: v = 0.0f; break;
            case VCK_ONE: v = 1.0f; break;
            case VCK_TWO: v = 2.0f; break;
            case VCK_FOUR: v = 4.0f; break;
            case VCK_EIGHT: v = 8.0f; break;
            case VCK_SIXTEEN: v = 16.0f; break;
            case VCK_255: v = 255.0f; break;
            case VCK_HALF: v = 0.5f; break;
            case VCK_INV_255: v = INV_255; break;
            default: continue;
        }
        put(out, v, v, v, v);
    }
}

int32_t floatToFixed16(float value) { return saturatingFloatToInt(value * 65536.0f); }

float fixed16ToFloat(int32_t value) {
    return value == 0 ? 0.0f : static_cast<float>(value) * std::bit_cast<float>(0x37800000u);
}

void floatsToFixed16(const float in[16], int32_t out[16]) {
    Float4 rows[4];
    std::memcpy(rows, in, sizeof rows);
    if (fixed16sInsideRange(rows, out)) return;
    for (int i = 0; i < 16; i += 4) {
        Float4 v;
        std::memcpy(&v, in + i, sizeof v);
        v *= FIXED_ONE4;
        // Only values inside the range are converted (a conversion outside
        // it is undefined); NaN stays 0, the others saturate.
        const Int4 high = v >= 2147483648.0f;
        const Int4 low = v < -2147483648.0f;
        const Int4 converts = (v == v) & ~high & ~low;
        const Float4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
        Int4 fixed = __builtin_convertvector(converts ? v : zero, Int4);
        fixed |= (high & INT32_MAX) | (low & INT32_MIN);
        std::memcpy(out + i, &fixed, sizeof fixed);
    }
}

void fixed16sToFloats(const int32_t in[16], float out[16]) {
    // 0 converts to +0.0 and stays +0.0 when scaled, as the scalar form gives.
#pragma GCC unroll 4
    for (int i = 0; i < 16; i += 4) {
        Int4 v;
        std::memcpy(&v, in + i, sizeof v);
        const Float4 f = __builtin_convertvector(v, Float4) * FIXED_UNIT4;
        std::memcpy(out + i, &f, sizeof f);
    }
}

void computeVertexConstants(const FixedFunctionState& state, const VertexFogParams& fog,
                            VertexFftProgram& program) {
    computeVertexConstants(state, PENDING_ALL, fog, program);
}

namespace {

// What one pass over a program's constants derives from the state and
// shares between constants: the view as floats and the world-view memo,
// each made on first use.
class VertexConstantSources {
public:
    VertexConstantSources(const FixedFunctionState& state, VertexFftProgram& program)
        : state_(state), program_(program) {}

    const FixedFunctionState& state() const { return state_; }

    // The view as floats, for the light positions and directions.
    const TransformRecord& floatView() {
        if (!viewReady_) {
            if (state_.view) {
                view_ = *state_.view;
                fixedToFloatMatrix(view_);
            } else {
                for (int i = 0; i < 16; ++i) view_.values[i] = (i % 5 == 0) ? 0x3F800000u : 0u;
                view_.format = VALUE_FORMAT_FLOAT;
            }
            viewReady_ = true;
        }
        return view_;
    }

    // World x view: the context's product when the state carries it, else
    // the one the program's cache keeps for the last world and view
    // transforms (a program without a cache gets a memo of its own),
    // checked against the state's transforms on first use.
    const float* worldViewProduct() {
        if (state_.worldView) return state_.worldView;
        if (memo_ == nullptr) {
            memo_ = program_.cache ? &program_.cache->worldView : &local_.emplace();
            forgetChangedWorldView(state_, *memo_);
        }
        return memoProduct(state_, *memo_);
    }

    // The transposed inverse of `product`, the world x view that
    // worldViewProduct gave, taken in 16.16 fixed point and converted back,
    // as its four registers hold it, through the inverses the program's
    // cache keeps (a program without a cache keeps its own for this pass).
    const float* inverseRegistersOf(const float* product) {
        if (program_.cache) return inverseOf(product, program_.cache->inverses);
        if (!localInverses_) localInverses_.emplace();
        return inverseOf(product, *localInverses_);
    }

    // The same into `out` after a move alone since the program's constants
    // were computed: the product the program's cache last gave an inverse
    // for is of the same turn as `product`.
    void movedInverseRegistersOf(const float* product, float* out) {
        if (program_.cache) {
            movedInverse(product, program_.cache->inverses, out);
            return;
        }
        std::memcpy(out, inverseRegistersOf(product), 16 * sizeof(float));
    }

private:
    const FixedFunctionState& state_;
    VertexFftProgram& program_;
    TransformRecord view_;
    bool viewReady_ = false;
    std::optional<WorldViewMemo> local_;
    WorldViewMemo* memo_ = nullptr;
    std::optional<InverseWorldViewMemo> localInverses_;
};

// A stage's texture matrix as its words hold it.
void writeTextureMatrix(const FixedFunctionState& state, uint32_t index, float* out) {
    const uint32_t* words = state.stages[index % FFT_STAGE_COUNT].textureMatrix.values;
    float m[16];
    for (int i = 0; i < 16; ++i) m[i] = word(words[i]);
    putMatrix(out, m);
}

// A light's colours and attenuation as set; its position and direction in
// view space (a directional light's direction reversed and normalised).
void writeLightConstant(uint32_t kind, const uint32_t* light, VertexConstantSources& sources,
                        float* out) {
    if (!light) return;
    switch (kind) {
        case VCK_LIGHT_AMBIENT: putWords(out, light + LIGHT_AMBIENT); break;
        case VCK_LIGHT_DIFFUSE: putWords(out, light + LIGHT_DIFFUSE); break;
        case VCK_LIGHT_SPECULAR: putWords(out, light + LIGHT_SPECULAR); break;
        case VCK_LIGHT_ATTENUATION: putWords(out, light + LIGHT_RANGE); break;
        case VCK_LIGHT_POSITION: {
            const float v[4] = {word(light[LIGHT_POSITION]), word(light[LIGHT_POSITION + 1]),
                                word(light[LIGHT_POSITION + 2]), 1.0f};
            multiplyVectorByRecord(sources.floatView(), v, out);
            break;
        }
        case VCK_LIGHT_DIRECTION: {
            if (light[LIGHT_TYPE] != 3) {
                putWords(out, light + LIGHT_DIRECTION);
                break;
            }
            const float v[4] = {-word(light[LIGHT_DIRECTION]), -word(light[LIGHT_DIRECTION + 1]),
                                -word(light[LIGHT_DIRECTION + 2]), 0.0f};
            multiplyVectorByRecord(sources.floatView(), v, out);
            const double x = out[0], y = out[1], z = out[2];
            const float length = static_cast<float>(std::sqrt(x * x + y * y + z * z));
            const float scale = length == 0.0f ? 1.0f : 1.0f / length;
            for (int c = 0; c < 4; ++c) out[c] *= scale;
            break;
        }
        default: break;
    }
}

// The material's colours as set; its power in x, zero elsewhere (zero
// throughout without a material).
void writeMaterialConstant(uint32_t kind, const uint32_t* material, float* out) {
    switch (kind) {
        case VCK_MATERIAL_AMBIENT:
            if (material) putWords(out, material + MATERIAL_AMBIENT);
            break;
        case VCK_MATERIAL_DIFFUSE:
            if (material) putWords(out, material + MATERIAL_DIFFUSE);
            break;
        case VCK_MATERIAL_SPECULAR:
            if (material) putWords(out, material + MATERIAL_SPECULAR);
            break;
        case VCK_MATERIAL_POWER:
            put(out, material ? word(material[MATERIAL_POWER]) : 0.0f, 0.0f, 0.0f, 0.0f);
            break;
        default: break;
    }
}

// The constant of `kind` (with its layout index) into `out`. The fixed
// values are written once by writeFixedVertexConstants, the transforms
// section by writeTransformSection; kinds the layout never produces write
// nothing.
void writeVertexConstant(uint32_t kind, uint32_t index, const VertexFogParams& fog,
                         VertexConstantSources& sources, float* out) {
    const FixedFunctionState& state = sources.state();
    switch (kind) {
        case VCK_TEXTURE_MATRIX: writeTextureMatrix(state, index, out); break;
        case VCK_LIGHT_AMBIENT:
        case VCK_LIGHT_DIFFUSE:
        case VCK_LIGHT_SPECULAR:
        case VCK_LIGHT_POSITION:
        case VCK_LIGHT_DIRECTION:
        case VCK_LIGHT_ATTENUATION:
            writeLightConstant(
                kind,
                state.lights ? state.lights + (index % FFT_LIGHT_COUNT) * LIGHT_WORDS : nullptr,
                sources, out);
            break;
        case VCK_MATERIAL_AMBIENT:
        case VCK_MATERIAL_DIFFUSE:
        case VCK_MATERIAL_SPECULAR:
        case VCK_MATERIAL_POWER: writeMaterialConstant(kind, state.material, out); break;
        case VCK_AMBIENT_COLOR: putColorBytes(out, state.ambientColor); break;
        case VCK_FOG: put(out, fog.linearStart, fog.offset, fog.scale, fog.linearEnd); break;
        default: break;
    }
}

// The transforms section after a change of the view or the world's turn:
// the combined matrix, world x view and its inverse, each at the register
// the layout gave it (a matrix the layout does not hold is not written).
void writeTransformSection(VertexConstantSources& sources, const VertexFftProgram& program) {
    const FixedFunctionState& state = sources.state();
    if (float* out = program.transformData[VCK_COMBINED_TRANSFORM]; out && state.combined)
        putMatrix(out, state.combined);
    // World x view is looked up once for both matrices that read it.
    float* worldView = program.transformData[VCK_WORLD_VIEW];
    float* inverse = program.transformData[VCK_INVERSE_WORLD_VIEW];
    if (!worldView && !inverse) return;
    const float* product = sources.worldViewProduct();
    if (worldView) putMatrix(worldView, product);
    if (inverse) std::memcpy(inverse, sources.inverseRegistersOf(product), 16 * sizeof(float));
}

// The same after a move of the world alone: the products' first three rows
// are those the registers hold, so their last rows are written, and the
// inverse is finished from the move where it can be. (Out of line: the
// other changes' path stays as small.)
[[gnu::noinline]] void writeMovedTransformSection(VertexConstantSources& sources,
                                                  const VertexFftProgram& program) {
    const FixedFunctionState& state = sources.state();
    if (float* out = program.transformData[VCK_COMBINED_TRANSFORM]; out && state.combined)
        putLastRow(out, state.combined);
    float* worldView = program.transformData[VCK_WORLD_VIEW];
    float* inverse = program.transformData[VCK_INVERSE_WORLD_VIEW];
    if (!worldView && !inverse) return;
    const float* product = sources.worldViewProduct();
    if (worldView) putLastRow(worldView, product);
    if (inverse) sources.movedInverseRegistersOf(product, inverse);
}

// The viewport constants, which every layout ends with.
void writeViewportConstants(const FixedFunctionState& state, VertexFftProgram& program) {
    const int32_t scale = program.constRegister[VCK_VIEWPORT_SCALE];
    const int32_t offset = program.constRegister[VCK_VIEWPORT_OFFSET];
    if (scale < 0 || offset < 0 || static_cast<uint32_t>(offset) >= program.constantCount) return;
    const FftViewport vp = state.viewport ? *state.viewport : FftViewport{};
    const float x = static_cast<float>(vp.x), y = static_cast<float>(vp.y);
    const float w = static_cast<float>(vp.width), h = static_cast<float>(vp.height);
    float* data = program.constantData;
    put(data + 4 * scale, w * 0.5f, h * -0.5f, vp.maxZ - vp.minZ, 1.0f);
    put(data + 4 * offset, x + w * 0.5f, y + h * 0.5f, vp.minZ, 0.0f);
}

}  // namespace

void computeVertexConstants(const FixedFunctionState& state, uint32_t changes,
                            const VertexFogParams& fog, VertexFftProgram& program) {
    float* data = program.constantData;
    if (!data) return;
    VertexConstantSources sources(state, program);

    // The layout's constants whose inputs changed, section by section in
    // register order.
    const uint32_t pairs = std::min(program.dynamicPairCount, program.layout.count);
    uint32_t used = program.sectionsUsed;
    if (used & 1u << VCS_TRANSFORMS) {
        if (changes & SECTION_INPUTS[VCS_TRANSFORMS]) {
            // The view or the world's turn changes every matrix; a move of
            // the world alone, the products' last rows; the projection
            // alone, the combined matrix.
            if (changes & (PENDING_VIEW | PENDING_WORLD_TURN)) {
                writeTransformSection(sources, program);
            } else if (changes & PENDING_WORLD) {
                writeMovedTransformSection(sources, program);
            } else if (float* out = program.transformData[VCK_COMBINED_TRANSFORM];
                       out && state.combined) {
                putMatrix(out, state.combined);
            }
        }
        used &= ~(1u << VCS_TRANSFORMS);
    }
    // A change of the world matrix alone, the commonest, ends here.
    if (!(changes & LATER_SECTION_INPUTS)) used = 0;
    for (; used; used &= used - 1) {
        const uint32_t section = static_cast<uint32_t>(std::countr_zero(used));
        if (!(changes & SECTION_INPUTS[section])) continue;
        uint32_t reg = program.sectionRegister[section];
        const uint32_t end = std::min<uint32_t>(program.sectionPair[section + 1], pairs);
        for (uint32_t n = program.sectionPair[section]; n < end; ++n) {
            const uint32_t kind = program.layout.kinds[n];
            const uint32_t index = program.layout.indices[n];
            const uint32_t registers = vertexConstantRegisters(kind);
            if (reg + registers > program.constantCount) break;
            float* out = data + 4 * reg;
            reg += registers;
            if (changes & constantInputs(kind, index))
                writeVertexConstant(kind, index, fog, sources, out);
        }
    }

    if (changes & PENDING_VIEWPORT) writeViewportConstants(state, program);
}

// 1 / ln 2 with ln 2 taken in double precision and rounded to single.
constexpr float LN2 = static_cast<float>(0.69314718055994530942);
constexpr float INV_LN2 = 1.0f / LN2;
static_assert(std::bit_cast<uint32_t>(INV_LN2) == 0x3FB8AA3Bu);

extern const float PIXEL_MISC_CONSTANT[4] = {0.0f, 1.0f, INV_LN2, 0.0f};

void pixelMiscConstant(float out[4]) { std::memcpy(out, PIXEL_MISC_CONSTANT, 4 * sizeof(float)); }

void computePixelConstants(const FixedFunctionState& state, const PixelFogParams& fog,
                           PixelFftProgram& program) {
    computePixelConstants(state, PENDING_ALL, fog, program);
}

void computePixelConstants(const FixedFunctionState& state, uint32_t changes,
                           const PixelFogParams& fog, PixelFftProgram& program) {
    if (program.constantCount == 0) return;
    if (changes & PENDING_FOG_COLOR) putColorBytes(program.fogColorValue, state.fogColor);
    if (changes & (PENDING_FOG | PENDING_PROJECTION))
        put(program.fogValue, fog.start, fog.offset, fog.scale, fog.end);
    if (!(changes & PENDING_TEXTURE_FACTOR) || !program.texFactorData ||
        !program.texFactorStageUsed)
        return;
    const uint32_t factor = state.renderState(RS_TEXTURE_FACTOR);
    const uint32_t bytes[4] = {(factor >> 16) & 0xFF, (factor >> 8) & 0xFF, factor & 0xFF,
                               factor >> 24};
    for (uint32_t s = 0; s < PixelFftCache::TEXTURE_FACTOR_SLOTS; ++s)
        if (program.texFactorStageUsed[s] == 1) putColorBytes(program.texFactorData + 4 * s, bytes);
}

}  // namespace d3dm::fft
