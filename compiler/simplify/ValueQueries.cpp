// Queries on a value record and the constant evaluators.
//
// Everything here reads the record's key (built by ValueRecord::buildKey):
// key.sourceValue(n, c) is the value id source n supplies at read position
// c, a constant id already carrying the source's abs and negate. Constants
// come back as bits through the session's value numbering; without one
// every constant is NOT_KNOWN.
#include "compiler/simplify/ValueQueries.h"

#include <cmath>
#include <cstring>

#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opt/ValueNumbering.h"

namespace zel {

namespace {

constexpr uint32_t FLOAT_ONE_BITS = 0x3F800000u;
constexpr uint32_t FLOAT_ZERO_BITS = 0x00000000u;
// Also the exact bit pattern of -0.0, which is how allWrittenComponentsCarryZero uses it.
constexpr uint32_t SIGN_BIT = 0x80000000u;
// The most inputs an evaluation reads: operand 0 (unused) and the keyed
// sources.
constexpr int EVALUATION_INPUTS = ValueKey::SOURCES + 1;

// Null when the record has no session or its session has no numbering, so callers test the result
// before using it.
ValueNumbering* numberingOf(const ValueRecord& record) {
    return record.session != nullptr ? record.session->valueNumbering : nullptr;
}

// The bits are copied with memcpy because reading a float through an integer pointer would break
// the aliasing rules; 0x3F800000 comes back as 1.0f.
float floatOf(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

uint32_t bitsOf(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// A record without an instruction reports opcode 0, so the family tests and switches below need no
// null check of their own.
uint32_t opcodeOf(const ValueRecord& record) {
    return record.instruction != nullptr ? record.instruction->opcode() : 0;
}

// The key's id of source n at position c, for n within the keyed sources.
int32_t keyId(const ValueRecord& record, int n, int c) {
    // Sources count from 1 because operand 0 is the result. An out-of-range request yields
    // VALUE_NOT_SET, which the constant tests reject, so callers may probe sources an instruction
    // lacks.
    if (n < 1 || n > ValueKey::SOURCES || c < 0 || c > 3) return VALUE_NOT_SET;
    return record.key.sourceValue(n, c);
}

// Bits of source n at position c when it carries a constant.
uint32_t constantAt(const ValueRecord& record, int n, int c) {
    return constantBitsOf(record, keyId(record, n, c));
}

// One constant id over the flagged positions of source n, else NOT_KNOWN.
uint32_t uniformConstantOver(const ValueRecord& record, int n, const int* positions, int count) {
    // positions[0] is read before the loop, so count must be at least 1. Ids are compared, not
    // float values: +0.0 in one position and -0.0 in another are two constants and give NOT_KNOWN.
    const int32_t id = keyId(record, n, positions[0]);
    if (!isConstantValueId(id)) return NOT_KNOWN;
    for (int i = 1; i < count; ++i)
        if (keyId(record, n, positions[i]) != id) return NOT_KNOWN;
    return constantBitsOf(record, id);
}

// Output shift, then saturate, of a known result; *changed when the clamp
// changed the value.
uint32_t finishResult(const ValueRecord& record, uint32_t value, bool* changed) {
    // NOT_KNOWN is a marker and not a number, so it has to leave before the shift and clamp treat
    // it as a value.
    if (value == NOT_KNOWN) return NOT_KNOWN;
    // The clamp must see the shifted value. If the shift doubles, 0.75 becomes 1.5 and then
    // saturates to 1.0 with a change reported; clamping first would return 1.5.
    const uint32_t shifted = applyOutputShift(*record.instruction, value);
    const uint32_t clamped = applySaturate(*record.instruction, shifted);
    // The flag is only ever set to true here, never cleared, so the caller initialises it. The
    // test compares bits.
    if (changed != nullptr && clamped != shifted) *changed = true;
    return clamped;
}

// The number of sources an evaluation reads: the descriptor's count, or
// the instruction's own (without a previous-value operand) when variable.
int evaluatedSourceCount(const ValueRecord& record) {
    const IrInstruction& in = *record.instruction;
    // A negative count from the descriptor marks a variable number of sources.
    int count = in.descriptor->sourceCount(in);
    if (count < 0) count = record.plainSourceCount();
    // The cap keeps the evaluators' inputs[n] inside EVALUATION_INPUTS and each key lookup inside
    // the keyed sources.
    return count < ValueKey::SOURCES ? count : ValueKey::SOURCES;
}

// The id source n compares by in component c: a constant read through
// modifiers stands for the unmodified value the register holds there.
int32_t unmodifiedValueId(const ValueRecord& record, int n, int c) {
    // The key folds modifiers into constants but the negated-pair tests need the value before
    // them. If a register holds 2.0 and is read once plainly and once negated, the key has the ids
    // of 2.0 and -2.0; both map back to the id of 2.0 here, and the flags are compared separately.
    const int32_t id = keyId(record, n, c);
    // Value-node ids are returned as keyed, and so is every id of a phi, whose operands are not
    // looked at here.
    if (!isConstantValueId(id) || record.instruction->isPhi()) return id;
    const IrOperand& operand = record.instruction->operand(n);
    const uint8_t sel = selectorByte(operand.selector, static_cast<uint32_t>(c));
    // Only selectors 0 to 3 index result.value; anything higher names no register component and
    // would read past the array.
    if (sel >= 4) return VALUE_NOT_SET;
    // The register's topValue() record is asked first; the record's own source record is the
    // fallback when there is no register or it has no such value.
    const ValueRecord* holder = operand.reg != nullptr ? operand.reg->topValue() : nullptr;
    if (holder == nullptr) holder = record.sourceRecord(n);
    return holder != nullptr ? holder->result.value[sel] : VALUE_NOT_SET;
}

// Opcode 49's inputs x, y and w as key positions: one source reads x, y, w
// from its components 0, 1 and 3; three sources from component 0 each.
void lightingInputs(const ValueRecord& record, uint32_t* x, uint32_t* y, uint32_t* w) {
    if (record.plainSourceCount() >= 3) {
        *x = constantAt(record, 1, 0);
        *y = constantAt(record, 2, 0);
        *w = constantAt(record, 3, 0);
    } else {
        *x = constantAt(record, 1, 0);
        *y = constantAt(record, 1, 1);
        *w = constantAt(record, 1, 3);
    }
}

bool lightingInputsReadable(const ValueRecord& record) {
    return opcodeOf(record) == OP_49 && record.plainSourceCount() >= 1;
}

}  // namespace

// Constant ids ---------------------------------------------------------------

int32_t constantId(const ValueRecord& record, uint32_t bits) {
    // This can add a constant node and so use up an id. For a mere comparison prefer
    // allWrittenComponentsCarryBits, which looks without creating.
    ValueNumbering* vn = numberingOf(record);
    return vn != nullptr ? vn->findOrCreateConstantNode(bits)->id : VALUE_NOT_SET;
}

uint32_t constantBitsOf(const ValueRecord& record, int32_t id) {
    const ValueNumbering* vn = numberingOf(record);
    // The id is checked before the lookup, so value-node ids and VALUE_NOT_SET never reach
    // constantBits.
    if (vn == nullptr || !isConstantValueId(id)) return NOT_KNOWN;
    return vn->constantBits(id);
}

// Opcode families --------------------------------------------------------------

bool isScalarUnitOpcode(const ValueRecord& record) {
    return record.session != nullptr &&
           opcodeHasProperty(opcodeOf(record), OPCODE_SCALAR_UNIT, *record.session);
}

bool isReductionOpcode(const ValueRecord& record) {
    // Both properties are required: the opcode reads across components and puts one result in all
    // of them, which is why a single evaluated word can stand for the whole instruction.
    return record.session != nullptr &&
           opcodeHasProperty(opcodeOf(record), OPCODE_CROSS_COMPONENT, *record.session) &&
           opcodeHasProperty(opcodeOf(record), OPCODE_REPLICATED_RESULT, *record.session);
}

int scalarReadPosition(int n) {
    // The positions the scalar unit's read rules (and the interpreter) use.
    switch (n) {
        case 1: return 3;
        case 2: return 0;
        case 3: return 2;
        default: return 0;
    }
}

// Queries ----------------------------------------------------------------------

int32_t sourceValueId(const ValueRecord& record, int n, int c) { return keyId(record, n, c); }

bool allWrittenComponentsCarry(const ValueRecord& record, int32_t id, int n) {
    bool any = false;
    for (int c = 0; c < 4; ++c) {
        if (!isWrittenComponent(record, c)) continue;
        if (keyId(record, n, c) != id) return false;
        any = true;
    }
    // An instruction that writes nothing does not count as a match. Rejecting VALUE_NOT_SET as
    // well stops a missing source from matching a missing id.
    return any && id != VALUE_NOT_SET;
}

// The constant of `bits` is looked up by the id the first written
// component carries rather than made: a source carries a constant's id only
// once its node exists, so asking for a pattern no value holds makes no node
// (and hands out no id) for it.
bool allWrittenComponentsCarryBits(const ValueRecord& record, uint32_t bits, int n) {
    const ValueNumbering* vn = numberingOf(record);
    if (vn == nullptr) return false;
    int32_t id = VALUE_NOT_SET;
    for (int c = 0; c < 4; ++c) {
        if (!isWrittenComponent(record, c)) continue;
        const int32_t v = keyId(record, n, c);
        // The first written component decides: its constant must have the requested bits, and its
        // id then becomes the one the later components are compared with. With x and z written, y
        // is skipped whatever it holds.
        if (id == VALUE_NOT_SET) {
            if (!isConstantValueId(v) || vn->constantBits(v) != bits) return false;
            id = v;
        } else if (v != id) {
            return false;
        }
    }
    return id != VALUE_NOT_SET;
}

bool allWrittenComponentsCarryZero(const ValueRecord& record, int n) {
    // One constant in every written component, read once: +0.0 or -0.0.
    const uint32_t bits = uniformSourceConstant(record, n);
    return bits == FLOAT_ZERO_BITS || bits == SIGN_BIT;
}

// Compares key ids alone. Constants therefore include their modifiers, while the negate and abs
// flags on value nodes are not looked at; areEqualSources is the test that adds them.
bool operandsAgreeOnWrittenComponents(const ValueRecord& record, int a, int b) {
    bool any = false;
    for (int c = 0; c < 4; ++c) {
        if (!isWrittenComponent(record, c)) continue;
        if (keyId(record, a, c) != keyId(record, b, c)) return false;
        any = true;
    }
    return any;
}

uint32_t uniformSourceConstant(const ValueRecord& record, int n) {
    int positions[4];
    int count = 0;
    for (int c = 0; c < 4; ++c)
        if (isWrittenComponent(record, c)) positions[count++] = c;
    // With no written component, positions is still uninitialised, so the count is tested before
    // uniformConstantOver reads its first entry.
    return count == 0 ? NOT_KNOWN : uniformConstantOver(record, n, positions, count);
}

uint32_t scalarSourceConstant(const ValueRecord& record, int n) {
    // Scalar-unit opcodes read each source from its own fixed position, for example source 1 from
    // position 3; other opcodes are read at position 0.
    const int position = isScalarUnitOpcode(record) ? scalarReadPosition(n) : 0;
    return constantAt(record, n, position);
}

// Only positions the opcode reads have to agree. A three-component dot product whose source has
// the ids a, a, a, b still yields a, since position 3 takes no part.
uint32_t reductionSourceConstant(const ValueRecord& record, int n) {
    static constexpr int ALL[4] = {0, 1, 2, 3};
    static constexpr int Z[1] = {2};
    switch (opcodeOf(record)) {
        case OP_MAX4_V:
        case OP_DOT4_V: return uniformConstantOver(record, n, ALL, 4);
        case OP_DOT3_V: return uniformConstantOver(record, n, ALL, 3);
        case OP_DOT2ADD_V:
            // The two multiplied sources are read at positions 0 and 1, the added third source at
            // position 2 alone.
            return n == 1 || n == 2 ? uniformConstantOver(record, n, ALL, 2)
                                    : uniformConstantOver(record, n, Z, 1);
        default: return NOT_KNOWN;
    }
}

uint32_t lightingSourceConstant(const ValueRecord& record, int n) {
    if (!lightingInputsReadable(record)) return NOT_KNOWN;
    if (record.plainSourceCount() >= 3) {
        static constexpr int POSITION[4] = {0, 0, 1, 3};
        return n >= 1 && n <= 3 ? constantAt(record, n, POSITION[n]) : NOT_KNOWN;
    }
    // In the one-source form position 2 is not an input, so it may differ without spoiling the
    // answer.
    static constexpr int XYW[3] = {0, 1, 3};
    return uniformConstantOver(record, n, XYW, 3);
}

// Unflagged components are ignored, and with no flag set the answer is true.
bool sourceComponentsAreConstant(const ValueRecord& record, int n, const bool components[4]) {
    for (int c = 0; c < 4; ++c)
        if (components[c] && !isConstantValueId(keyId(record, n, c))) return false;
    return true;
}

bool sameComponentValue(const ValueRecord& record, int c, int a, int b) {
    const int32_t va = unmodifiedValueId(record, a, c);
    // Testing one side for VALUE_NOT_SET is enough, because equality then rules it out for the
    // other. Two unknown values are never taken as the same.
    return va != VALUE_NOT_SET && va == unmodifiedValueId(record, b, c);
}

// Modifiers are left out of this comparison, so r and -r pass; the pair tests below tell them
// apart by their flags. False when nothing is written.
bool sameValuesInWrittenComponents(const ValueRecord& record, int a, int b) {
    bool any = false;
    for (int c = 0; c < 4; ++c) {
        if (!isWrittenComponent(record, c)) continue;
        if (!sameComponentValue(record, c, a, b)) return false;
        any = true;
    }
    return any;
}

bool allSourcesEqualInComponent(const ValueRecord& record, int c) {
    const int count = record.plainSourceCount();
    if (count <= 1) return true;
    // Neighbours are compared and equality carries along the chain: for three sources, 1 = 2 and 2
    // = 3 give 1 = 3. One source or none is trivially equal.
    for (int n = 1; n < count; ++n)
        if (!sameComponentValue(record, c, n, n + 1)) return false;
    return true;
}

// Looks at the components the instruction reads from source n, not at those it writes. A valid
// source with no read component counts as uniform.
bool isSourceUniformOverUsedComponents(const ValueRecord& record, int n) {
    if (n < 1 || n >= VALUE_RECORD_SOURCE_SLOTS) return false;
    bool first = true;
    int32_t id = VALUE_NOT_SET;
    for (int c = 0; c < 4; ++c) {
        if (!record.readsComponent(n, c)) continue;
        if (first) {
            id = keyId(record, n, c);
            first = false;
        } else if (keyId(record, n, c) != id) {
            return false;
        }
    }
    return true;
}

bool sameKnownValue(int32_t a, int32_t b) { return a == b && a != VALUE_NOT_SET; }

// Reads the instruction directly, so the record must have one and n must be an operand it carries.
bool sourceNegated(const ValueRecord& record, int n) {
    return record.instruction->operand(n).negated();
}

bool sourceAbsolute(const ValueRecord& record, int n) {
    return record.instruction->operand(n).absolute();
}

bool areEqualSources(const ValueRecord& record, int a, int b) {
    return sameValuesInWrittenComponents(record, a, b) &&
           sourceNegated(record, a) == sourceNegated(record, b) &&
           sourceAbsolute(record, a) == sourceAbsolute(record, b);
}

// The abs flags must match because |r| and -r do not cancel: for r = -2 both are 2, and their sum
// is 4 rather than 0.
bool areNegatedPair(const ValueRecord& record, int a, int b) {
    return sameValuesInWrittenComponents(record, a, b) &&
           sourceNegated(record, a) != sourceNegated(record, b) &&
           sourceAbsolute(record, a) == sourceAbsolute(record, b);
}

bool areEqualSourcesIn(const ValueRecord& record, int c, int a, int b) {
    return sameComponentValue(record, c, a, b) &&
           sourceNegated(record, a) == sourceNegated(record, b) &&
           sourceAbsolute(record, a) == sourceAbsolute(record, b);
}

bool areNegatedPairIn(const ValueRecord& record, int c, int a, int b) {
    return sameComponentValue(record, c, a, b) &&
           sourceNegated(record, a) != sourceNegated(record, b) &&
           sourceAbsolute(record, a) == sourceAbsolute(record, b);
}

// Evaluability -------------------------------------------------------------------

bool componentSourcesConstant(const ValueRecord& record, int c) {
    if (record.instruction == nullptr) return false;
    const int count = evaluatedSourceCount(record);
    // An instruction with no sources to evaluate is reported as not constant, so the loop's empty
    // case cannot answer true.
    if (count <= 0) return false;
    for (int n = 1; n <= count; ++n)
        if (!isConstantValueId(keyId(record, n, c))) return false;
    return true;
}

bool scalarSourcesConstant(const ValueRecord& record) {
    if (record.instruction == nullptr) return false;
    const int count = evaluatedSourceCount(record);
    if (count <= 0) return false;
    // Each source is tested only at the position the scalar unit reads, the same one
    // evaluateScalarConstant fetches; the two must stay in step.
    for (int n = 1; n <= count; ++n)
        if (!isConstantValueId(keyId(record, n, scalarReadPosition(n)))) return false;
    return true;
}

bool reductionSourcesConstant(const ValueRecord& record) {
    int positions = 0;
    switch (opcodeOf(record)) {
        case OP_MAX4_V:
        case OP_DOT4_V: positions = 4; break;
        case OP_DOT3_V: positions = 3; break;
        // This opcode answers inside the switch because its sources read different positions,
        // which the shared loop below, with one width for all sources, cannot express.
        case OP_DOT2ADD_V:
            for (int n = 1; n <= 2; ++n)
                for (int c = 0; c < 2; ++c)
                    if (!isConstantValueId(keyId(record, n, c))) return false;
            return isConstantValueId(keyId(record, 3, 2));
        default: return false;
    }
    const int count = evaluatedSourceCount(record);
    for (int n = 1; n <= count; ++n)
        for (int c = 0; c < positions; ++c)
            if (!isConstantValueId(keyId(record, n, c))) return false;
    return count > 0;
}

bool isLightingComponentEvaluable(const ValueRecord& record, int c) {
    if (!lightingInputsReadable(record)) return false;
    uint32_t x, y, w;
    lightingInputs(record, &x, &y, &w);
    switch (c) {
        case 0:
        case 3: return true;
        case 1: return x != NOT_KNOWN;
        case 2: return x != NOT_KNOWN && y != NOT_KNOWN && w != NOT_KNOWN;
        default: return false;
    }
}

// Evaluators ------------------------------------------------------------------------

uint32_t evaluateComponentConstant(const ValueRecord& record, int c, bool* saturateChanged) {
    if (record.instruction == nullptr || record.session == nullptr) return NOT_KNOWN;
    uint32_t inputs[EVALUATION_INPUTS];
    // Every slot starts as NOT_KNOWN, so operand 0 and sources past the count are never read as
    // uninitialised words.
    for (uint32_t& input : inputs) input = NOT_KNOWN;
    const int count = evaluatedSourceCount(record);
    for (int n = 1; n <= count; ++n) inputs[n] = constantAt(record, n, c);
    // Starting from NOT_KNOWN means that an evaluation which leaves the result untouched ends as
    // NOT_KNOWN, which finishResult passes through.
    uint32_t result = NOT_KNOWN;
    evaluateComponent(*record.instruction->descriptor, &result, inputs, *record.session);
    return finishResult(record, result, saturateChanged);
}

uint32_t evaluateScalarConstant(const ValueRecord& record, bool* saturateChanged) {
    if (record.instruction == nullptr || record.session == nullptr) return NOT_KNOWN;
    uint32_t inputs[EVALUATION_INPUTS];
    for (uint32_t& input : inputs) input = NOT_KNOWN;
    const int count = evaluatedSourceCount(record);
    // Differs from evaluateComponentConstant only in where it reads: each source at its scalar
    // position, giving one result for the instruction instead of one per component.
    for (int n = 1; n <= count; ++n) inputs[n] = constantAt(record, n, scalarReadPosition(n));
    uint32_t result = NOT_KNOWN;
    evaluateComponent(*record.instruction->descriptor, &result, inputs, *record.session);
    return finishResult(record, result, saturateChanged);
}

uint32_t evaluateReductionConstant(const ValueRecord& record, bool* saturateChanged) {
    if (record.instruction == nullptr || record.session == nullptr) return NOT_KNOWN;
    uint32_t vectors[3][4];
    for (int n = 1; n <= 3; ++n)
        for (int c = 0; c < 4; ++c) {
            const uint32_t bits = constantAt(record, n, c);
            // Positions the opcode does not read may be unknown and are filled with 0. A position
            // it does read would be filled the same way, so reductionSourcesConstant must hold
            // before the result is used.
            vectors[n - 1][c] = bits == NOT_KNOWN ? 0u : bits;
        }
    uint32_t result = NOT_KNOWN;
    evaluateDotProduct(*record.instruction->descriptor, &result, vectors[0], vectors[1], vectors[2],
                       *record.session);
    return finishResult(record, result, saturateChanged);
}

uint32_t evaluateLightingComponent(const ValueRecord& record, int c) {
    // After this check every input used below for component c is known, so no marker is converted
    // to a float.
    if (!isLightingComponentEvaluable(record, c)) return NOT_KNOWN;
    if (c == 0 || c == 3) return FLOAT_ONE_BITS;
    uint32_t x, y, w;
    lightingInputs(record, &x, &y, &w);
    const bool xPositive = floatOf(x) > 0.0f;
    if (c == 1) return xPositive ? x : FLOAT_ZERO_BITS;
    // Written as a negated "greater than" so that a NaN y gives 0 as well. It also keeps zero and
    // negative y away from the logarithm.
    if (!xPositive || !(floatOf(y) > 0.0f)) return FLOAT_ZERO_BITS;
    float power = floatOf(w);
    // The exponent is held within -128 to 128 before it is multiplied.
    if (power < -128.0f) power = -128.0f;
    if (power > 128.0f) power = 128.0f;
    const float log2y =
        static_cast<float>(std::log(static_cast<double>(floatOf(y))) / std::log(2.0));
    // Computes y to the power w as 2^(log2(y) * w): y = 0.5 and w = 2 give -1 * 2 = -2 and a
    // result of 0.25. The logarithm and the product are each rounded to float, so changing the
    // precision of a step can change the resulting bits.
    const float exponent = log2y * power;
    return bitsOf(static_cast<float>(std::pow(2.0, static_cast<double>(exponent))));
}

// Budget and pool ------------------------------------------------------------

bool rewriteBudgetLeft(const IrContext& ctx) {
    const IrProgram* program = ctx.program;
    // The comparison is strict: with a limit of 5, a count of 4 allows another rewrite and a count
    // of 5 does not.
    return program == nullptr ||
           program->transformCounters[COUNT_VALUE_REWRITE] < ctx.limit(COUNT_VALUE_REWRITE);
}

IrInstruction* findPoolLiteralOrNegation(IrContext& ctx, const uint32_t values[4],
                                         const uint32_t negated[4], uint32_t swizzle,
                                         uint32_t* found, bool* negate) {
    *negate = false;
    *found = swizzle;
    // The literal itself is tried first, so a negated read is chosen only when the plain values
    // are not in the pool. The search takes found by pointer, which is why it is set back to
    // swizzle before the second attempt.
    IrInstruction* pool = ctx.target->findConstantPoolLiteral(*ctx.program, values, found);
    if (pool != nullptr) return pool;
    *found = swizzle;
    pool = ctx.target->findConstantPoolLiteral(*ctx.program, negated, found);
    *negate = pool != nullptr;
    return pool;
}

}  // namespace zel
