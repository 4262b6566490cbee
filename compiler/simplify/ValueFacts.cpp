// Value facts: sign and range classes, add and multiply facts, branch facts.
//
// The class tables say what is known of a result from what is known of its
// operands, for values as the constant evaluator computes them: NaN passes
// through arithmetic, a multiply by a zero factor gives +0.0, maximum and
// minimum answer their second operand when the test fails (so a NaN second
// operand comes out), and saturate clamps a NaN to 0. A class is a claim
// about every value it covers, so each cell is the strongest class that
// holds for all of them:
//
//   sign  1 < 0, 2 <= 0, 3 == 0 (either zero), 4 != 0 (NaN included),
//         5 >= 0, 6 > 0; 0 and 7-10 say nothing the arithmetic can use
//   range 1 == 1.0, 2 == 0 (either zero), 3 == -1.0, 4 within [0, 1],
//         5 within [-1, 0]
//
// Products of two non-zero values can round to zero, so the multiply table
// gives 5 or 2 where the signs alone would say 6 or 1; the absolute value
// of a value of unknown sign may be a NaN, so it stays unknown.
#include "compiler/simplify/ValueFacts.h"

#include <cstring>

#include "compiler/ir/Block.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opt/ValueNumbering.h"
#include "compiler/opt/ValueRecord.h"

namespace zel {

namespace {

constexpr uint32_t SIGN_BIT_WORD = 0x80000000u;
constexpr uint32_t ALL_ONES_WORD = 0xFFFFFFFFu;
constexpr uint32_t ONE_WORD = 0x3F800000u;
constexpr uint32_t MINUS_ONE_WORD = 0xBF800000u;
// Literal component kind of an integer literal.
constexpr uint32_t LITERAL_KIND_INTEGER = 3;
// Target opcode properties: the opcode reads integers (any operand), or
// writes an integer result.
constexpr uint32_t PROPERTY_INTEGER_OPERANDS = 0x4000;
constexpr uint32_t PROPERTY_INTEGER_RESULT = 0x8000;

// Unary maps ---------------------------------------------------------------------

constexpr int32_t NEGATE_SIGN[SIGN_CLASSES] = {0, 6, 5, 3, 0, 2, 1, 0, 0, 0, 0};
constexpr int32_t ABS_SIGN[SIGN_CLASSES] = {0, 6, 5, 3, 0, 5, 6, 0, 0, 0, 0};
constexpr int32_t SATURATE_SIGN[SIGN_CLASSES] = {5, 3, 5, 3, 5, 5, 6, 5, 5, 5, 5};
constexpr int32_t NEGATE_RANGE[RANGE_CLASSES] = {0, 3, 2, 1, 5, 4};
constexpr int32_t ABS_RANGE[RANGE_CLASSES] = {0, 1, 2, 1, 4, 4};
constexpr int32_t SATURATE_RANGE[RANGE_CLASSES] = {4, 1, 2, 2, 4, 2};

// Sign tables, rows and columns 0-6 (7-10 know nothing) ------------------------

constexpr int SIGN_ROWS = 7;
using SignTable = int32_t[SIGN_ROWS][SIGN_ROWS];

constexpr SignTable ADD_SIGN = {
    {0, 0, 0, 0, 0, 0, 0}, {0, 1, 1, 1, 0, 0, 0}, {0, 1, 2, 2, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6},
    {0, 0, 0, 4, 0, 0, 0}, {0, 0, 0, 5, 0, 5, 6}, {0, 0, 0, 6, 0, 6, 6},
};
// neg x neg, pos x pos and neg x pos may round to a zero.
constexpr SignTable MULTIPLY_SIGN = {
    {0, 0, 0, 0, 0, 0, 0}, {0, 5, 5, 3, 0, 2, 2}, {0, 5, 5, 3, 0, 2, 2}, {0, 3, 3, 3, 0, 3, 3},
    {0, 0, 0, 3, 0, 0, 0}, {0, 2, 2, 3, 0, 5, 5}, {0, 2, 2, 3, 0, 5, 5},
};
constexpr SignTable MAXIMUM_SIGN = {
    {0, 0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 0, 5, 6}, {0, 2, 2, 3, 0, 5, 6}, {0, 3, 3, 3, 0, 5, 6},
    {0, 0, 0, 0, 0, 0, 0}, {0, 5, 5, 5, 0, 5, 6}, {0, 6, 6, 6, 0, 6, 6},
};
constexpr SignTable MINIMUM_SIGN = {
    {0, 0, 0, 0, 0, 0, 0}, {0, 1, 1, 1, 0, 1, 1}, {0, 1, 2, 2, 0, 2, 2}, {0, 1, 2, 3, 0, 3, 3},
    {0, 0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 0, 5, 5}, {0, 1, 2, 3, 0, 5, 6},
};
// Row: the class of source 2, column: the class of source 3.
constexpr SignTable SELECT_SIGN = {
    {0, 0, 0, 0, 0, 0, 0}, {0, 1, 2, 2, 0, 0, 0}, {0, 2, 2, 2, 0, 0, 0}, {0, 2, 2, 3, 0, 5, 5},
    {0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 5, 0, 5, 5}, {0, 0, 0, 5, 0, 5, 6},
};

// Range tables, rows and columns 0-5 ---------------------------------------------

using RangeTable = int32_t[RANGE_CLASSES][RANGE_CLASSES];

constexpr RangeTable ADD_RANGE = {
    {0, 0, 0, 0, 0, 0}, {0, 0, 1, 2, 0, 4}, {0, 1, 2, 3, 4, 5},
    {0, 2, 3, 0, 5, 0}, {0, 0, 4, 5, 0, 0}, {0, 4, 5, 0, 0, 0},
};
constexpr RangeTable MULTIPLY_RANGE = {
    {0, 0, 2, 0, 0, 0}, {0, 1, 2, 0, 4, 5}, {2, 2, 2, 2, 2, 2},
    {0, 0, 2, 0, 0, 0}, {0, 4, 2, 0, 0, 0}, {0, 5, 2, 0, 0, 0},
};
constexpr RangeTable MAXIMUM_RANGE = {
    {0, 0, 0, 0, 0, 0}, {0, 1, 1, 1, 1, 1}, {0, 1, 2, 2, 4, 4},
    {0, 1, 2, 3, 4, 5}, {0, 1, 4, 4, 4, 4}, {0, 1, 2, 5, 4, 5},
};
constexpr RangeTable MINIMUM_RANGE = {
    {0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5}, {0, 2, 2, 3, 2, 5},
    {0, 3, 3, 3, 3, 3}, {0, 4, 2, 3, 4, 5}, {0, 5, 5, 3, 5, 5},
};
constexpr RangeTable SELECT_RANGE = {
    {0, 0, 0, 0, 0, 0}, {0, 1, 4, 0, 4, 0}, {0, 4, 2, 5, 4, 5},
    {0, 0, 5, 3, 0, 5}, {0, 4, 4, 0, 4, 0}, {0, 0, 5, 5, 0, 5},
};

int32_t signCell(const SignTable& table, int32_t a, int32_t b) {
    if (a < 0 || a >= SIGN_ROWS || b < 0 || b >= SIGN_ROWS) return SIGN_UNKNOWN;
    return table[a][b];
}

int32_t rangeCell(const RangeTable& table, int32_t a, int32_t b) {
    if (a < 0 || a >= RANGE_CLASSES || b < 0 || b >= RANGE_CLASSES) return RANGE_OTHER;
    return table[a][b];
}

float floatOf(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

bool isNaNBits(uint32_t bits) { return (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x7FFFFFu); }

bool isReciprocal(uint32_t opcode) {
    return opcode == OP_RECIP_CLAMP_S || opcode == OP_RECIP_FF_S || opcode == OP_RECIP_IEEE_S;
}
bool isReciprocalSquareRoot(uint32_t opcode) {
    return opcode == OP_RECIPSQ_CLAMP_S || opcode == OP_RECIPSQ_FF_S || opcode == OP_RECIPSQ_IEEE_S;
}
bool isSetOnCompare(uint32_t opcode) { return opcode >= OP_SETE_V && opcode <= OP_SETNE_V; }

// Opcodes whose operand `operand` (0 = the result) is an integer although
// the target's property flags do not say so.
bool readsOrWritesInteger(uint32_t opcode, int operand) {
    switch (opcode) {
        case OP_IADD:
        case OP_ISUB:
        case OP_IMUL:
        case OP_IMUL_B:
        case OP_251:
        case OP_253:
        case OP_IMAD:
        case OP_AND:
        case OP_OR:
        case OP_XOR:
        case OP_NOT:
        case OP_200:
        case OP_201:
        case OP_202:
        case OP_203:
        case OP_ASHR:
        case OP_LSHR:
        case OP_LSHR_B:
        case OP_SHL:
        case OP_UDIV:
        case OP_UDIV3:
        case OP_UMOD:
        case OP_UMOD3: return true;
        case OP_F2I:
        case OP_F2I_RND:
        case OP_F2I_FLR:
        case OP_F2U: return operand == 0;
        case OP_I2F:
        case OP_U2F:
        case OP_256:
        case OP_257:
        case OP_258: return operand == 1;
        default: return isIntegerCompareOpcode(opcode);
    }
}

ValueNumbering* numbering(const ValueRecord* record) {
    return record->session != nullptr ? ValueNumbering::of(*record->session) : nullptr;
}

int sourceCountOf(const ValueRecord* record) {
    const int count = record->plainSourceCount();
    return count < ValueKey::SOURCES ? count : ValueKey::SOURCES;
}

bool writtenByMask(const IrInstruction& in, int c) {
    return in.dstCount != 0 &&
           selectorByte(in.operand(0).selector, static_cast<uint32_t>(c)) == MASK_WRITTEN;
}

// The range class of what source n supplies in component c, from the key.
int32_t sourceRange(ValueRecord* record, int n, int c) {
    const IrInstruction& in = *record->instruction;
    ValueNumbering* vn = numbering(record);
    const int32_t v = record->key.sourceValue(n, c);
    if (isConstantValueId(v) && vn != nullptr)
        return classifyRange(vn->constantBits(v), in, n, c, *record->session);
    if (v <= 0 || vn == nullptr) return RANGE_OTHER;
    const ValueNode* node = vn->findValueNode(v);
    int32_t r = RANGE_OTHER;
    if (node != nullptr) r = node->rangeClass;
    if (in.operand(n).absolute()) r = absRange(r);
    if (in.operand(n).negated()) r = negateRange(r);
    return r;
}

// What the opcode itself says of its result in component c (before
// saturate): set-on-compare results are 0.0 or 1.0 (scaled by the output
// shift); a fraction of a finite value lies in [0, 1]; a dot product of a
// value with itself whose components are no NaN is non-negative.
bool dotOfSelf(ValueRecord* record);

int32_t opcodeSign(ValueRecord* record, int c) {
    const uint32_t opcode = record->instruction->opcode();
    if (isSetOnCompare(opcode)) return SIGN_NON_NEGATIVE;
    if (opcode == OP_FRAC_V && sourceRange(record, 1, c) != RANGE_OTHER) return SIGN_NON_NEGATIVE;
    if ((opcode == OP_DOT3_V || opcode == OP_DOT4_V) && dotOfSelf(record)) return SIGN_NON_NEGATIVE;
    return SIGN_UNKNOWN;
}

int32_t opcodeRange(ValueRecord* record, int c) {
    const IrInstruction& in = *record->instruction;
    if (in.outputShift > 0) return RANGE_OTHER;
    if (isSetOnCompare(in.opcode())) return RANGE_UNIT;
    if (in.opcode() == OP_FRAC_V && sourceRange(record, 1, c) != RANGE_OTHER) return RANGE_UNIT;
    return RANGE_OTHER;
}

// No value of the class is a NaN.
bool excludesNaN(int32_t sign, int32_t range) {
    return (sign >= SIGN_NEGATIVE && sign <= SIGN_POSITIVE && sign != SIGN_NON_ZERO) ||
           range != RANGE_OTHER;
}

bool dotOfSelf(ValueRecord* record) {
    const IrInstruction& in = *record->instruction;
    ValueNumbering* vn = numbering(record);
    if (vn == nullptr || in.srcCount < 2) return false;
    const IrOperand& a = in.operand(1);
    const IrOperand& b = in.operand(2);
    if (a.negated() != b.negated() || a.absolute() != b.absolute()) return false;
    const int positions = in.opcode() == OP_DOT3_V ? 3 : 4;
    for (int p = 0; p < positions; ++p) {
        const int32_t v = record->key.sourceValue(1, p);
        if (v == VALUE_NOT_SET || v != record->key.sourceValue(2, p)) return false;
        if (isConstantValueId(v)) {
            if (isNaNBits(vn->constantBits(v))) return false;
            continue;
        }
        const ValueNode* node = v > 0 ? vn->findValueNode(v) : nullptr;
        if (node == nullptr || !excludesNaN(node->signClass, node->rangeClass)) return false;
    }
    return true;
}

ValueNode* nodeFor(ValueRecord* record, int c) {
    ValueNumbering* vn = numbering(record);
    return vn != nullptr ? vn->findOrCreateValueNode(record, c) : nullptr;
}

ComponentFacts factsOfNode(const ValueNode& node) {
    ComponentFacts f = ComponentFacts::none();
    f.signClass = node.signClass;
    f.rangeClass = node.rangeClass;
    f.hasAddFact = node.hasAddFact;
    f.addConstant = node.addConstant;
    f.hasMulFact = node.hasMulFact;
    f.mulConstant = node.mulConstant;
    f.otherValue = node.otherValue;
    f.sourceComponent = node.sourceComponent;
    f.writer = node.writer;
    return f;
}

bool constantFacts(ValueRecord* record, bool add) {
    if (record == nullptr || record->instruction == nullptr) return false;
    IrInstruction& in = *record->instruction;
    if (in.srcCount < 2 || in.dstCount == 0) return false;
    int constantSource = 0;
    for (int i = 1; i <= 2 && constantSource == 0; ++i) {
        const int other = 3 - i;
        bool qualifies = true;
        bool any = false;
        for (int c = 0; c < 4 && qualifies; ++c) {
            if (!writtenByMask(in, c)) continue;
            any = true;
            qualifies = isConstantValueId(record->key.sourceValue(i, c)) &&
                        record->key.sourceValue(other, c) >= 1;
        }
        if (qualifies && any) constantSource = i;
    }
    if (constantSource == 0) return false;
    const int variable = 3 - constantSource;
    record->factConstantSource = constantSource;
    record->factVariableSource = variable;
    for (int c = 0; c < 4; ++c) {
        if (!writtenByMask(in, c)) continue;
        ValueNode* node = nodeFor(record, c);
        if (node == nullptr) return false;
        node->record = record;
        record->held = 1;
        node->component = c;
        if (add) {
            node->hasAddFact = 1;
            node->addConstant = record->key.sourceValue(constantSource, c);
        } else {
            node->hasMulFact = 1;
            node->mulConstant = record->key.sourceValue(constantSource, c);
        }
        node->otherValue = record->key.sourceValue(variable, c);
        int component = selectorByte(in.operand(variable).selector, static_cast<uint32_t>(c));
        node->sourceComponent = component;
        IrInstruction* definition = record->sourceDefinition(variable);
        node->writer = definition != nullptr && component < 4
                           ? findComponentDefinition(definition, &component)
                           : nullptr;
    }
    return true;
}

}  // namespace

// Maps -------------------------------------------------------------------------------

int32_t negateSign(int32_t sign) {
    return sign >= 0 && sign < SIGN_CLASSES ? NEGATE_SIGN[sign] : SIGN_UNKNOWN;
}
int32_t absSign(int32_t sign) {
    return sign >= 0 && sign < SIGN_CLASSES ? ABS_SIGN[sign] : SIGN_UNKNOWN;
}
int32_t saturateSign(int32_t sign) {
    return sign >= 0 && sign < SIGN_CLASSES ? SATURATE_SIGN[sign] : SIGN_NON_NEGATIVE;
}
int32_t negateRange(int32_t range) {
    return range >= 0 && range < RANGE_CLASSES ? NEGATE_RANGE[range] : RANGE_OTHER;
}
int32_t absRange(int32_t range) {
    return range >= 0 && range < RANGE_CLASSES ? ABS_RANGE[range] : RANGE_OTHER;
}
int32_t saturateRange(int32_t range) {
    return range >= 0 && range < RANGE_CLASSES ? SATURATE_RANGE[range] : RANGE_UNIT;
}

int32_t combineSignClasses(uint32_t opcode, int32_t s1, int32_t s2, int32_t s3) {
    switch (opcode) {
        case OP_ADD_V: return signCell(ADD_SIGN, s1, s2);
        case OP_MUL_V: return signCell(MULTIPLY_SIGN, s1, s2);
        case OP_MULADD_V: return signCell(ADD_SIGN, signCell(MULTIPLY_SIGN, s1, s2), s3);
        case OP_MAX_V: return signCell(MAXIMUM_SIGN, s1, s2);
        case OP_MIN_V: return signCell(MINIMUM_SIGN, s1, s2);
        case OP_CNDE_V:
        case OP_CNDGTE_V:
        case OP_CNDGT_V: return signCell(SELECT_SIGN, s2, s3);
        case OP_MOV: return s1;
        default: return SIGN_UNKNOWN;
    }
}

int32_t combineRangeClasses(uint32_t opcode, int32_t r1, int32_t r2, int32_t r3) {
    switch (opcode) {
        case OP_ADD_V: return rangeCell(ADD_RANGE, r1, r2);
        case OP_MUL_V: return rangeCell(MULTIPLY_RANGE, r1, r2);
        case OP_MAX_V: return rangeCell(MAXIMUM_RANGE, r1, r2);
        case OP_MIN_V: return rangeCell(MINIMUM_RANGE, r1, r2);
        case OP_CNDE_V:
        case OP_CNDGTE_V:
        case OP_CNDGT_V: return rangeCell(SELECT_RANGE, r2, r3);
        case OP_MOV: return r1;
        default: return RANGE_OTHER;
    }
}

// Predicates -----------------------------------------------------------------------

bool isSignNegative(const ValueComponents& components, int c) {
    return components.signClass(c) == SIGN_NEGATIVE;
}

bool isSignKnownNonNegative(const ValueComponents& components, int c) {
    const int32_t s = components.signClass(c);
    return s == SIGN_ZERO || s == SIGN_NON_NEGATIVE || s == SIGN_POSITIVE;
}

bool isRangeWithinUnit(const ValueComponents& components, int c) {
    return components.rangeClass(c) == RANGE_UNIT;
}

// Classification ---------------------------------------------------------------------

int32_t valueNumericKind(const IrInstruction& instruction, int operand, int c, IrContext& ctx) {
    const IrInstruction* in = &instruction;
    int component = c;
    // Through moves and phis to the instruction that makes the value; a
    // cycle of them (or a very long chain) leaves the kind unknown.
    for (int steps = 0; in->category() == 21 || in->isPhi(); ++steps) {
        if (steps > 64) return NUMERIC_UNKNOWN;
        const IrInstruction* next = nullptr;
        if (in->isPhi()) {
            const int n = operand == 0 ? 1 : operand;
            if (n > in->srcCount) return NUMERIC_UNKNOWN;
            next = in->operand(n).definition;
        } else {
            const uint8_t sel =
                selectorByte(in->operand(1).selector, static_cast<uint32_t>(component & 3));
            if (sel > 3) return NUMERIC_UNKNOWN;
            component = sel;
            next = in->operand(1).definition;
            if (next == nullptr && in->operand(1).reg != nullptr) {
                const ValueRecord* top = in->operand(1).reg->topValue();
                next = top != nullptr ? top->instruction : nullptr;
            }
        }
        if (next == nullptr || next == &instruction) return NUMERIC_UNKNOWN;
        in = next;
        operand = 0;
    }
    if (in->isLiteralDeclaration())
        return in->literalKind(component & 3) == LITERAL_KIND_INTEGER ? NUMERIC_INTEGER
                                                                      : NUMERIC_FLOAT;
    const uint32_t category = in->category();
    if (category == 8 || category == 13) {
        const int kind = compareKindOf(*in);
        return kind == COMPARE_EQUAL_INT || kind == COMPARE_NOT_EQUAL_INT ? NUMERIC_INTEGER
                                                                          : NUMERIC_FLOAT;
    }
    const uint32_t opcode = in->opcode();
    if (opcodeHasProperty(opcode, PROPERTY_INTEGER_OPERANDS, ctx) ||
        (operand == 0 && opcodeHasProperty(opcode, PROPERTY_INTEGER_RESULT, ctx)) ||
        readsOrWritesInteger(opcode, operand))
        return NUMERIC_INTEGER;
    return NUMERIC_FLOAT;
}

namespace {
// The sign and the range class of a non-zero constant of a known numeric
// kind.
int32_t signOfKind(uint32_t bits, int32_t kind) {
    switch (kind) {
        case NUMERIC_INTEGER: return static_cast<int32_t>(bits) > 0 ? SIGN_POSITIVE : SIGN_NEGATIVE;
        case NUMERIC_FLOAT: {
            if (isNaNBits(bits)) return SIGN_UNKNOWN;
            if (bits == SIGN_BIT_WORD) return SIGN_ZERO;
            const float f = floatOf(bits);
            if (f > 0.0f) return SIGN_POSITIVE;
            if (f < 0.0f) return SIGN_NEGATIVE;
            return SIGN_UNKNOWN;
        }
        default: return SIGN_UNKNOWN;
    }
}

int32_t rangeOfKind(uint32_t bits, int32_t kind) {
    switch (kind) {
        case NUMERIC_INTEGER:
            if (bits == 1) return RANGE_ONE;
            if (bits == ALL_ONES_WORD) return RANGE_MINUS_ONE;
            return RANGE_OTHER;
        case NUMERIC_FLOAT: {
            if (isNaNBits(bits)) return RANGE_OTHER;
            if (bits == SIGN_BIT_WORD) return RANGE_ZERO;
            const float f = floatOf(bits);
            if (f == 1.0f) return RANGE_ONE;
            if (f == -1.0f) return RANGE_MINUS_ONE;
            if (f >= 0.0f && f <= 1.0f) return RANGE_UNIT;
            if (f >= -1.0f && f <= 0.0f) return RANGE_NEG_UNIT;
            return RANGE_OTHER;
        }
        default: return RANGE_OTHER;
    }
}

// The sign and the range class of one value.
struct SignAndRange {
    int32_t sign;
    int32_t range;
};

// classifySign and classifyRange of one constant at once: the operand's
// numeric kind (a walk through moves and phis) is found once for both.
SignAndRange classifyConstant(uint32_t bits, const IrInstruction& instruction, int operand, int c,
                              IrContext& ctx) {
    if (bits == 0) return {SIGN_ZERO, RANGE_ZERO};
    const int32_t kind = valueNumericKind(instruction, operand, c, ctx);
    return {signOfKind(bits, kind), rangeOfKind(bits, kind)};
}
}  // namespace

int32_t classifySign(uint32_t bits, const IrInstruction& instruction, int operand, int c,
                     IrContext& ctx) {
    if (bits == 0) return SIGN_ZERO;
    return signOfKind(bits, valueNumericKind(instruction, operand, c, ctx));
}

int32_t classifyRange(uint32_t bits, const IrInstruction& instruction, int operand, int c,
                      IrContext& ctx) {
    if (bits == 0) return RANGE_ZERO;
    return rangeOfKind(bits, valueNumericKind(instruction, operand, c, ctx));
}

// Fact building ----------------------------------------------------------------------

void buildOpcodeFacts(ValueRecord* record) {
    if (record == nullptr || record->instruction == nullptr) return;
    const IrInstruction& in = *record->instruction;
    const uint32_t opcode = in.opcode();
    if (opcode == OP_DOT3_V || opcode == OP_DOT4_V) {
        if (!dotOfSelf(record)) return;
        int first = 0;
        while (first < 4 && !writtenByMask(in, first)) ++first;
        if (first == 4) first = 0;
        if (record->resultConstants[first] != nullptr) return;
        ValueNode* node = nodeFor(record, first);
        if (node == nullptr) return;
        node->signClass = SIGN_NON_NEGATIVE;
        for (ValueNode*& n : record->resultNodes) n = node;
        return;
    }
    if (opcode != OP_FRAC_V && !isSetOnCompare(opcode)) return;
    for (int c = 0; c < 4; ++c) {
        if (!writtenByMask(in, c) || record->resultConstants[c] != nullptr) continue;
        const int32_t sign = opcodeSign(record, c);
        if (sign == SIGN_UNKNOWN) continue;
        ValueNode* node = nodeFor(record, c);
        if (node == nullptr) return;
        node->signClass = sign;
        const int32_t range = opcodeRange(record, c);
        if (range != RANGE_OTHER) node->rangeClass = range;
    }
}

namespace {

// The sign and the range class of what source n supplies in component c,
// from one reading of the key: a constant is classified by its bits, a
// value by its node's classes, through the operand's abs and negate.
struct SourceClasses {
    int32_t sign;
    int32_t range;
};

SourceClasses sourceClasses(ValueRecord* record, int n, int c) {
    const IrInstruction& in = *record->instruction;
    ValueNumbering* vn = numbering(record);
    const int32_t v = record->key.sourceValue(n, c);
    if (vn != nullptr && isConstantValueId(v)) {
        const SignAndRange classes =
            classifyConstant(vn->constantBits(v), in, n, c, *record->session);
        return {classes.sign, classes.range};
    }
    const IrOperand& operand = in.operand(n);
    // An unknown value still has the sign its modifiers give it (abs makes
    // it non-negative); its range stays unknown.
    const bool known = v > 0 && vn != nullptr;
    const ValueNode* node = known ? vn->findValueNode(v) : nullptr;
    SourceClasses classes{SIGN_UNKNOWN, RANGE_OTHER};
    if (node != nullptr) classes = {node->signClass, node->rangeClass};
    if (operand.absolute()) {
        classes.sign = absSign(classes.sign);
        if (known) classes.range = absRange(classes.range);
    }
    if (operand.negated()) {
        classes.sign = negateSign(classes.sign);
        if (known) classes.range = negateRange(classes.range);
    }
    return classes;
}

// The sign class of the result in component c from its sources' classes
// (s and r indexed by source, 1-3).
int32_t resultSign(ValueRecord* record, int c, const int32_t s[4], const int32_t r[4]) {
    const IrInstruction& in = *record->instruction;
    const uint32_t opcode = in.opcode();
    int32_t sign = SIGN_UNKNOWN;
    if (isReciprocal(opcode)) {
        // 1/x keeps the sign only where no zero, infinity or flushed input
        // can turn it: for exactly 1 and -1.
        sign = r[1] == RANGE_ONE         ? SIGN_POSITIVE
               : r[1] == RANGE_MINUS_ONE ? SIGN_NEGATIVE
                                         : SIGN_UNKNOWN;
    } else if (isReciprocalSquareRoot(opcode)) {
        sign = r[1] == RANGE_ONE ? SIGN_POSITIVE : SIGN_UNKNOWN;
    } else {
        sign = combineSignClasses(opcode, s[1], s[2], s[3]);
    }
    // A scale below 1 can round a non-zero value to zero.
    if (in.outputShift < 0) {
        if (sign == SIGN_POSITIVE) sign = SIGN_NON_NEGATIVE;
        if (sign == SIGN_NEGATIVE) sign = SIGN_NON_POSITIVE;
        if (sign == SIGN_NON_ZERO) sign = SIGN_UNKNOWN;
    }
    if (sign == SIGN_UNKNOWN) sign = opcodeSign(record, c);
    if (in.saturate != 0) sign = saturateSign(sign);
    return sign;
}

// The range class of the result in component c from its sources' range
// classes; saturateChanged[c] says whether saturation changed it.
int32_t resultRange(ValueRecord* record, int c, const int32_t r[4], uint8_t saturateChanged[4]) {
    const IrInstruction& in = *record->instruction;
    int32_t range = combineRangeClasses(in.opcode(), r[1], r[2], r[3]);
    if (in.outputShift > 0 && range != RANGE_ZERO) range = RANGE_OTHER;
    // A scale of 0.5 or less keeps a value within its unit interval but
    // moves it off 1 and -1.
    if (in.outputShift < 0) {
        if (range == RANGE_ONE) range = RANGE_UNIT;
        if (range == RANGE_MINUS_ONE) range = RANGE_NEG_UNIT;
    }
    if (range == RANGE_OTHER) range = opcodeRange(record, c);
    if (in.saturate != 0) {
        const int32_t mapped = saturateRange(range);
        if (saturateChanged != nullptr) saturateChanged[c] = mapped != range ? 1 : 0;
        range = mapped;
    }
    return range;
}

// Whether the result's classes are made from its sources' classes: the
// opcodes of the class tables (combineSignClasses, combineRangeClasses) and
// the reciprocals. For any other opcode both combinations answer "unknown"
// whatever the sources hold, and what the opcode itself says
// (opcodeSign, opcodeRange) reads its sources on its own.
bool readsSourceClasses(uint32_t opcode) {
    switch (opcode) {
        case OP_ADD_V:
        case OP_MUL_V:
        case OP_MULADD_V:
        case OP_MAX_V:
        case OP_MIN_V:
        case OP_CNDE_V:
        case OP_CNDGTE_V:
        case OP_CNDGT_V:
        case OP_MOV: return true;
        default: return isReciprocal(opcode) || isReciprocalSquareRoot(opcode);
    }
}

// The classes of sources 1-3 in component c (those the instruction has).
void readSourceClasses(ValueRecord* record, int c, int32_t s[4], int32_t r[4]) {
    const int count = sourceCountOf(record);
    for (int n = 1; n <= count && n <= 3; ++n) {
        const SourceClasses classes = sourceClasses(record, n, c);
        s[n] = classes.sign;
        r[n] = classes.range;
    }
}

}  // namespace

// The sign class of a newly made result component, then its range class.
// The sources' classes are read once for both: the sign step writes only
// the node's sign class and the range step reads only range classes, so
// reading them all before either writes gives what the two steps give one
// after the other.
void propagateSignAndRangeClasses(ValueRecord* record, int c, uint8_t saturateChanged[4]) {
    if (record == nullptr || record->resultConstants[c] != nullptr) return;
    int32_t s[4] = {0, 0, 0, 0};
    int32_t r[4] = {0, 0, 0, 0};
    if (readsSourceClasses(record->instruction->opcode())) readSourceClasses(record, c, s, r);
    const int32_t range = resultRange(record, c, r, saturateChanged);
    if (sourceCountOf(record) < 1) r[1] = sourceRange(record, 1, c);
    const int32_t sign = resultSign(record, c, s, r);
    if (ValueNode* node = nodeFor(record, c)) {
        node->signClass = sign;
        node->rangeClass = range;
    }
}

void copyValueNodeFacts(ValueRecord* record, int c, const ValueNode* node) {
    if (record == nullptr || node == nullptr) return;
    record->computed.setFacts(c, factsOfNode(*node), *record->session);
}

// The sign and the range class of every written component of the result:
// each classified on a constant result, the value node's class otherwise,
// then what saturation leaves of it. Both go into the component's facts at
// once; a component whose facts already say so keeps them.
void computeResultClasses(ValueRecord* record) {
    if (record == nullptr || record->instruction == nullptr) return;
    const IrInstruction& in = *record->instruction;
    IrContext& ctx = *record->session;
    ValueNumbering* vn = numbering(record);
    for (int c = 0; c < 4; ++c) {
        if (!writtenByMask(in, c)) continue;
        int32_t sign = 0;
        int32_t range = 0;
        const int32_t v = record->computed.value[c];
        const ValueNode* node = nullptr;
        bool constant = true;
        uint32_t bits = 0;
        if (record->resultConstants[c] != nullptr)
            bits = record->resultConstants[c]->bits;
        else if (isConstantValueId(v) && vn != nullptr)
            bits = vn->constantBits(v);
        else {
            constant = false;
            node = record->resultNodes[c];
            if (node == nullptr && v > 0 && vn != nullptr) node = vn->findValueNode(v);
        }
        if (constant) {
            const SignAndRange classes = classifyConstant(bits, in, 0, c, ctx);
            sign = classes.sign;
            range = classes.range;
        } else if (node != nullptr) {
            sign = node->signClass;
            range = node->rangeClass;
        }
        if (in.saturate != 0) {
            sign = saturateSign(sign);
            range = saturateRange(range);
        }
        const ComponentFacts* held = record->computed.facts[c];
        if (held != nullptr ? held->signClass == sign && held->rangeClass == range
                            : sign == 0 && range == 0)
            continue;
        ComponentFacts f = record->computed.factsOf(c);
        f.signClass = sign;
        f.rangeClass = range;
        record->computed.setFacts(c, f, ctx);
    }
}

bool recordAddConstantFacts(ValueRecord* record) { return constantFacts(record, true); }

bool recordMultiplyConstantFacts(ValueRecord* record) { return constantFacts(record, false); }

void mergeNonZeroFacts(ValueRecord& destination, const ValueRecord& factRecord) {
    for (int c = 0; c < 4; ++c) {
        if (factRecord.result.value[c] != VALUE_NOT_SET)
            destination.result.value[c] = factRecord.result.value[c];
        if (factRecord.result.signClass(c) != SIGN_UNKNOWN && destination.session != nullptr) {
            ComponentFacts merged = destination.result.factsOf(c);
            merged.signClass = factRecord.result.signClass(c);
            destination.result.setFacts(c, merged, *destination.session);
        }
    }
}

// Branch facts --------------------------------------------------------------------------

namespace {

// The walk's constants (ValueNumbering::factWalkConstants): 0, 1, all ones,
// 1.0 and -1.0.
constexpr int FACT_ZERO = 0;
constexpr int FACT_ALL_ONES = 2;
constexpr int FACT_CONSTANTS = ValueNumbering::FACT_WALK_CONSTANTS;
static_assert(ValueNumbering::FACT_WALK_CONSTANT_BITS[0] == 0u &&
              ValueNumbering::FACT_WALK_CONSTANT_BITS[1] == 1u &&
              ValueNumbering::FACT_WALK_CONSTANT_BITS[FACT_ALL_ONES] == ALL_ONES_WORD &&
              ValueNumbering::FACT_WALK_CONSTANT_BITS[3] == ONE_WORD &&
              ValueNumbering::FACT_WALK_CONSTANT_BITS[4] == MINUS_ONE_WORD);
// Code of a walk step that records equality with the expected constant.
constexpr int32_t CODE_EQUAL = 3;
constexpr int32_t CODE_NON_ZERO = SIGN_NON_ZERO;

bool concerned(uint32_t mask, int i) {
    return selectorByte(mask, static_cast<uint32_t>(i)) == MASK_WRITTEN;
}

void appendFact(Block* block, ValueRecord* fact, IrContext& ctx) {
    if (block == nullptr || fact == nullptr) return;
    if (block->branchFacts == nullptr) block->branchFacts = IrPtrVector::create(ctx, IR_POOL_PASS);
    block->branchFacts->push(fact);
}

// The record that holds the values source n of `instruction` reads: for a
// phi the record attached for that predecessor, else the definition's own.
const ValueRecord* sourceValues(const IrInstruction& instruction, int n) {
    const IrInstruction* definition = instruction.operand(n).definition;
    if (definition == nullptr) return nullptr;
    if (instruction.isPhi()) return attachedValue(instruction, static_cast<uint32_t>(n));
    return attachedValue(*definition, 0);
}

// The value id source n of `instruction` supplies in result component i, a
// constant read through modifiers being the constant read; 0 when unknown.
int32_t suppliedAt(const IrInstruction& instruction, int n, int i, IrContext& ctx) {
    const ValueRecord* values = sourceValues(instruction, n);
    const uint8_t sel = instruction.isPhi() ? static_cast<uint8_t>(i)
                                            : selectorByte(instruction.operand(n).selector,
                                                           static_cast<uint32_t>(i));
    if (values == nullptr || sel > 3) return VALUE_NOT_SET;
    const int32_t v = values->result.value[sel];
    ValueNumbering* vn = ValueNumbering::of(ctx);
    if (!isConstantValueId(v) || vn == nullptr || !instruction.hasSourceModifier(n)) return v;
    const uint32_t bits =
        applyNegateModifier(instruction, n, applyAbsModifier(instruction, n, vn->constantBits(v)));
    return vn->findOrCreateConstantNode(bits)->id;
}

// Source n reads its definition unmodified at the positions the mask
// concerns, so a fact about the operand is a fact about the definition.
bool readsDefinitionAsIs(const IrInstruction& instruction, int n, uint32_t mask) {
    if (instruction.hasSourceModifier(n) || instruction.operand(n).definition == nullptr)
        return false;
    for (int i = 0; i < 4; ++i)
        if (concerned(mask, i) &&
            selectorByte(instruction.operand(n).selector, static_cast<uint32_t>(i)) != i)
            return false;
    return true;
}

// A fact head for `instruction` whose concerned components hold the class
// `sign` (value unchanged) or, with sign 0, the values of `values`.
ValueRecord* factWith(IrInstruction* instruction, uint32_t mask, int32_t scopeHigh,
                      int32_t scopeLow, IrContext& ctx, const int32_t values[4], int32_t sign) {
    ValueRecord* fact = makeFactRecord(instruction, mask, scopeHigh, scopeLow, ctx);
    for (int i = 0; i < 4; ++i) {
        if (!concerned(mask, i)) continue;
        if (values != nullptr) fact->result.value[i] = values[i];
        ComponentFacts f = fact->result.factsOf(i);
        f.signClass = sign;
        fact->result.setFacts(i, f, ctx);
    }
    return fact;
}

// Whether predecessor `r` (1-based) of an if's footer is the end of its
// then-branch (1), of the else-branch or the header itself (2), or neither
// (0).
int armOfFooterPredecessor(const Block& footer, int r) {
    if (!footer.isIfFooter() || r < 1 || static_cast<uint32_t>(r) > footer.predecessorCount())
        return 0;
    const IfHeaderBlock* header = static_cast<const IfFooterBlock&>(footer).header;
    if (header == nullptr) return 0;
    const Block* from = footer.predecessor(static_cast<uint32_t>(r - 1));
    if (header->thenBlock != nullptr && from == header->thenBranchEnd()) return 1;
    if (header->elseBlock != nullptr ? from == header->elseBranchEnd() : from == header) return 2;
    return 0;
}

bool isTwoSourcePhi(const IrInstruction* instruction) {
    if (instruction == nullptr || !instruction->isPhi() || instruction->srcCount != 2) return false;
    return instruction->operand(1).definition != nullptr &&
           instruction->operand(2).definition != nullptr;
}

}  // namespace

bool isBranchFactSource(const IrInstruction& instruction) {
    switch (instruction.opcode()) {
        case OP_IF: {
            const int kind = compareKindOf(instruction);
            return kind == COMPARE_EQUAL || kind == COMPARE_NOT_EQUAL ||
                   kind == COMPARE_EQUAL_INT || kind == COMPARE_NOT_EQUAL_INT;
        }
        case OP_PHI:
        case OP_XOR:
        case OP_210: return true;
        default: return false;
    }
}

void pushBranchFacts(ValueRecord* record) {
    if (record == nullptr || record->instruction == nullptr || record->session == nullptr) return;
    IrInstruction& in = *record->instruction;
    if (in.opcode() != OP_IF || !isBranchFactSource(in) || in.srcCount < 1) return;
    const IrOperand& source = in.operand(1);
    const IlRegister* reg = source.reg;
    if (reg == nullptr && source.definition != nullptr) reg = source.definition->operand(0).reg;
    if (reg != nullptr ? !reg->isTemporary()
                       : (source.definition == nullptr || !source.definition->hasRegisterResult()))
        return;
    Block* owner = in.owner;
    if (owner == nullptr || !owner->isIfHeader()) return;
    auto* header = static_cast<IfHeaderBlock*>(owner);
    const int kind = compareKindOf(in);
    const bool takenWhenZero = kind == COMPARE_EQUAL || kind == COMPARE_EQUAL_INT;
    IrContext& ctx = *record->session;
    if (header->thenBlock != nullptr)
        pushConditionFacts(&in, record->scopeHigh, record->scopeLow, takenWhenZero ? 0 : 1,
                           header->thenBlock, takenWhenZero ? CODE_EQUAL : CODE_NON_ZERO, ctx);
    if (header->elseBlock != nullptr)
        pushConditionFacts(&in, record->scopeHigh, record->scopeLow, takenWhenZero ? 1 : 0,
                           header->elseBlock, takenWhenZero ? CODE_NON_ZERO : CODE_EQUAL, ctx);
}

ValueRecord* makeFactRecord(IrInstruction* instruction, uint32_t mask, int32_t scopeHigh,
                            int32_t scopeLow, IrContext& ctx) {
    ValueRecord* probe = ctx.make<ValueRecord>(IR_POOL_PASS);
    probe->instruction = instruction;
    probe->session = &ctx;
    for (int i = 0; i < 4; ++i) probe->probeComponents[i] = concerned(mask, i) ? 1 : 0;
    ValueNumbering* vn = ValueNumbering::of(ctx);
    if (vn != nullptr && scopeHigh >= 0) {
        const ValueRecord* hit = vn->findFact(probe, scopeHigh, scopeLow);
        if (hit != nullptr) return hit->cloneHead();
    }
    return probe;
}

bool sourceMatchesConstants(const IrInstruction& instruction, int n, uint32_t mask,
                            const int32_t expected[4], int mode) {
    if (n < 1 || n > instruction.srcCount || instruction.operand(n).definition == nullptr)
        return false;
    const ValueRecord* values = sourceValues(instruction, n);
    if (values == nullptr || values->session == nullptr) return false;
    bool any = false;
    for (int i = 0; i < 4; ++i) {
        if (!concerned(mask, i)) continue;
        const int32_t v = suppliedAt(instruction, n, i, *values->session);
        if (!isConstantValueId(v)) return false;
        if (mode == 0 && v != expected[i]) return false;
        if (mode == 1 && v == expected[i]) return false;
        any = true;
    }
    return any;
}

int phiSourceForFact(ValueRecord* fact, const int32_t expected[4], int direction, uint32_t mask) {
    if (fact == nullptr || fact->instruction == nullptr) return 0;
    const IrInstruction& phi = *fact->instruction;
    if (!phi.isPhi() || phi.srcCount < 1 || phi.srcCount > 2) return 0;
    for (int n = 1; n <= phi.srcCount; ++n)
        if (phi.operand(n).definition == nullptr) return 0;
    auto eq = [&](const IrInstruction& p, int n) {
        return sourceMatchesConstants(p, n, mask, expected, 0);
    };
    auto ne = [&](const IrInstruction& p, int n) {
        return sourceMatchesConstants(p, n, mask, expected, 1);
    };
    const int count = phi.srcCount;
    for (int n = 1; n <= count; ++n) {
        const int other = count == 2 ? 3 - n : 0;
        const IrInstruction* otherDefinition = other != 0 ? phi.operand(other).definition : nullptr;
        const bool otherPhi = isTwoSourcePhi(otherDefinition);
        if (direction == 1) {
            if (eq(phi, n)) return other;
            if (ne(phi, n) && other != 0 &&
                (eq(phi, other) ||
                 (otherPhi && eq(*otherDefinition, 1) && eq(*otherDefinition, 2))))
                return n;
        } else if (direction == 0) {
            if (ne(phi, n)) return other;
            if (eq(phi, n) && other != 0 &&
                (ne(phi, other) ||
                 (otherPhi && ne(*otherDefinition, 1) && ne(*otherDefinition, 2))))
                return n;
        }
    }
    return 0;
}

int pushFactsThroughPhis(ValueRecord* fact, const int32_t expected[4], int direction, uint32_t mask,
                         Block* block, IrContext& ctx) {
    const int r = phiSourceForFact(fact, expected, direction, mask);
    if (r <= 0) return r;
    IrInstruction& phi = *fact->instruction;
    IrInstruction* chosen = phi.operand(r).definition;
    ValueRecord* chosenFact = nullptr;
    int c = 0;
    if (chosen != nullptr && chosen->isPhi()) {
        chosenFact = makeFactRecord(chosen, WRITE_MASK_ALL, -1, -1, ctx);
        appendFact(block, chosenFact, ctx);
        c = pushFactsThroughPhis(chosenFact, expected, direction, mask, block, ctx);
    }
    Block* phiBlock = phi.owner;
    if (phiBlock == nullptr) return r;
    for (IrInstruction* q = phiBlock->firstInstruction();
         q != nullptr && q != phiBlock->endMarker() && q->isPhi();
         q = IrInstruction::fromNode(q->next)) {
        if (!q->isLive() || q->srcCount < r) continue;
        ValueRecord* head = fact;
        if (q != &phi) {
            head = makeFactRecord(q, WRITE_MASK_ALL, -1, -1, ctx);
            appendFact(block, head, ctx);
        }
        const IrInstruction* qSource = q->operand(r).definition;
        for (int i = 0; i < 4; ++i) {
            if (q == &phi) {
                if (isConstantValueId(head->result.value[i])) continue;
                head->result.value[i] = attachedValueId(*q, static_cast<uint32_t>(r), i);
                if (c > 0 && !isConstantValueId(head->result.value[i]) && chosenFact != nullptr &&
                    chosenFact->result.value[i] != VALUE_NOT_SET)
                    head->result.value[i] = chosenFact->result.value[i];
            } else {
                head->result.value[i] = attachedValueId(*q, static_cast<uint32_t>(r), i);
                if (c > 0 && !isConstantValueId(head->result.value[i]) && qSource != nullptr &&
                    qSource->isPhi() && chosen != nullptr && qSource->owner == chosen->owner &&
                    qSource->srcCount >= c)
                    head->result.value[i] = attachedValueId(*qSource, static_cast<uint32_t>(c), i);
            }
        }
    }
    return r;
}

namespace {

// One walk from a branch condition back through what computed it. Each
// step knows a fact of the instruction it stands on ("equal to these
// constants", or a sign class when `direction` is 1), files it in the
// block, and moves on to the operand that fact tells something about.
class ConditionFactWalk {
public:
    ConditionFactWalk(ValueNumbering& vn, int32_t scopeHigh, int32_t scopeLow, int direction,
                      Block* block, int32_t code, IrContext& ctx)
        : vn_(vn),
          scopeHigh_(scopeHigh),
          scopeLow_(scopeLow),
          direction_(direction),
          code_(code),
          block_(block),
          ctx_(ctx),
          a_(direction),
          b_(code) {
        std::memcpy(constants_, vn.factWalkConstants(), sizeof constants_);
    }

    void run(IrInstruction* condition);

private:
    // The steps; each answers the instruction to walk next, or null where
    // the walk ends.
    IrInstruction* fromIf(IrInstruction& condition);
    IrInstruction* fromOperandEqualToConstant(IrInstruction& current);
    IrInstruction* fromDifferingOperand(IrInstruction& current);
    void throughPhi(IrInstruction& phi);

    bool expectsZeroEverywhere() const {
        for (int i = 0; i < 4; ++i)
            if (concerned(mask_, i) && expected_[i] != constants_[FACT_ZERO]) return false;
        return true;
    }

    ValueNumbering& vn_;
    const int32_t scopeHigh_;
    const int32_t scopeLow_;
    const int direction_;
    const int32_t code_;
    Block* const block_;
    IrContext& ctx_;
    int32_t constants_[FACT_CONSTANTS];
    // The components the facts are about, and the value ids the current
    // instruction is known to hold in them.
    uint32_t mask_ = SWIZZLE_NONE;
    int32_t expected_[4] = {0, 0, 0, 0};
    // The last fact filed, and what it says: a 0 equal to the constants
    // (b the equality code), a 1 of sign class b.
    ValueRecord* fact_ = nullptr;
    int a_;
    int32_t b_;
    // Whether "current equals expected" holds word for word; a float
    // compare with zero only knows the value is one of the two zeros.
    bool exact_ = true;
};

void ConditionFactWalk::run(IrInstruction* condition) {
    IrInstruction* current = condition;
    bool first = true;
    for (int steps = 0; steps < 64 && current != nullptr && isBranchFactSource(*current); ++steps) {
        const uint32_t opcode = current->opcode();
        IrInstruction* next = nullptr;
        if (opcode == OP_IF) {
            if (!first) return;
            next = fromIf(*current);
        } else if (opcode == OP_210 || opcode == OP_XOR) {
            // "Equal to zero" is known word for word (the compare writes 0
            // or all ones, so a float zero of its result is 0).
            if (a_ == 0 && (exact_ || opcode == OP_210) && expectsZeroEverywhere())
                next = fromOperandEqualToConstant(*current);
            else if (a_ == 1 && b_ == CODE_NON_ZERO)
                next = fromDifferingOperand(*current);
        } else if (current->isPhi()) {
            throughPhi(*current);
        }
        if (next == nullptr) return;
        first = false;
        current = next;
    }
}

// The if's condition is zero (or not) in the components its swizzle reads.
IrInstruction* ConditionFactWalk::fromIf(IrInstruction& condition) {
    if (condition.srcCount < 1) return nullptr;
    const uint32_t swizzle = condition.operand(1).selector;
    mask_ = SWIZZLE_NONE;
    for (int p = 0; p < 4; ++p) {
        const uint8_t sel = selectorByte(swizzle, static_cast<uint32_t>(p));
        if (sel < 4) mask_ = withSelectorByte(mask_, sel, MASK_WRITTEN);
    }
    if (condition.hasSourceModifier(1)) return nullptr;
    IrInstruction* next = condition.operand(1).definition;
    if (next == nullptr && condition.operand(1).reg != nullptr) {
        const ValueRecord* top = condition.operand(1).reg->topValue();
        next = top != nullptr ? top->instruction : nullptr;
    }
    if (next == nullptr) return nullptr;
    a_ = direction_;
    b_ = code_;
    const int kind = compareKindOf(condition);
    exact_ = kind == COMPARE_EQUAL_INT || kind == COMPARE_NOT_EQUAL_INT;
    int32_t values[4] = {0, 0, 0, 0};
    if (b_ == CODE_EQUAL) {
        for (int i = 0; i < 4; ++i)
            if (concerned(mask_, i)) expected_[i] = values[i] = constants_[FACT_ZERO];
        // Equal to zero as a float is +0.0 or -0.0: only the sign class
        // says that.
        fact_ = exact_ ? factWith(next, mask_, scopeHigh_, scopeLow_, ctx_, values, 0)
                       : factWith(next, mask_, scopeHigh_, scopeLow_, ctx_, nullptr, SIGN_ZERO);
    } else {
        // Not equal to zero (as a float or as a word): the word is not 0.
        for (int i = 0; i < 4; ++i)
            if (concerned(mask_, i)) expected_[i] = constants_[FACT_ZERO];
        fact_ = factWith(next, mask_, scopeHigh_, scopeLow_, ctx_, nullptr, b_);
    }
    appendFact(block_, fact_, ctx_);
    return next;
}

// A compare or xor known to be zero: its two operands are equal, so the
// one that is not a constant equals the constant.
IrInstruction* ConditionFactWalk::fromOperandEqualToConstant(IrInstruction& current) {
    int constantSource = 0;
    for (int n = 1; n <= 2 && constantSource == 0; ++n) {
        bool allConstant = true;
        for (int i = 0; i < 4; ++i)
            if (concerned(mask_, i) && !isConstantValueId(suppliedAt(current, n, i, ctx_)))
                allConstant = false;
        if (allConstant) constantSource = n;
    }
    if (constantSource == 0) return nullptr;
    const int other = 3 - constantSource;
    if (!readsDefinitionAsIs(current, other, mask_)) return nullptr;
    IrInstruction* next = current.operand(other).definition;
    int32_t values[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i)
        if (concerned(mask_, i))
            expected_[i] = values[i] = suppliedAt(current, constantSource, i, ctx_);
    fact_ = factWith(next, mask_, scopeHigh_, scopeLow_, ctx_, values, 0);
    appendFact(block_, fact_, ctx_);
    a_ = 0;
    b_ = CODE_EQUAL;
    exact_ = true;
    return next;
}

// A compare or xor known to be non-zero: its operands differ, so the other
// operand of a known one is known not to be that one.
IrInstruction* ConditionFactWalk::fromDifferingOperand(IrInstruction& current) {
    const uint32_t opcode = current.opcode();
    if (opcode == OP_210 && fact_ != nullptr) {
        // The compare holds: its result is its true word.
        uint32_t truth = 0;
        compareResult(*current.descriptor, &truth, true);
        const int32_t truthId = vn_.findOrCreateConstantNode(truth)->id;
        for (int i = 0; i < 4; ++i) {
            if (!concerned(mask_, i)) continue;
            fact_->result.value[i] = truthId;
            ComponentFacts f = fact_->result.factsOf(i);
            f.signClass = SIGN_UNKNOWN;
            fact_->result.setFacts(i, f, ctx_);
        }
    }
    // (index, class): the operands differ, so the other operand of a zero
    // is non-zero and of all ones is not all ones; x xor y is non-zero, so
    // the other operand of all ones is not all ones.
    static constexpr int CANDIDATES_210[2][2] = {{FACT_ZERO, SIGN_NON_ZERO},
                                                 {FACT_ALL_ONES, SIGN_CLASS_10}};
    static constexpr int CANDIDATES_XOR[1][2] = {{FACT_ALL_ONES, SIGN_CLASS_8}};
    const int(*candidates)[2] = opcode == OP_210 ? CANDIDATES_210 : CANDIDATES_XOR;
    const int candidateCount = opcode == OP_210 ? 2 : 1;
    int other = 0;
    int32_t sign = 0;
    for (int k = 0; k < candidateCount && other == 0; ++k) {
        int32_t trial[4] = {0, 0, 0, 0};
        for (int i = 0; i < 4; ++i)
            if (concerned(mask_, i)) trial[i] = constants_[candidates[k][0]];
        for (int n = 1; n <= 2 && other == 0; ++n)
            if (sourceMatchesConstants(current, n, mask_, trial, 0)) {
                other = 3 - n;
                sign = candidates[k][1];
                std::memcpy(expected_, trial, sizeof expected_);
            }
    }
    if (other == 0 || !readsDefinitionAsIs(current, other, mask_)) return nullptr;
    IrInstruction* next = current.operand(other).definition;
    fact_ = factWith(next, mask_, scopeHigh_, scopeLow_, ctx_, nullptr, sign);
    appendFact(block_, fact_, ctx_);
    a_ = 1;
    b_ = sign;
    return next;
}

// A phi of an if's footer: the arm whose constants the fact matches ran, so
// the outer if's condition is known too, and a walk starts from it.
void ConditionFactWalk::throughPhi(IrInstruction& phi) {
    // Phi arms are told apart by the constants' words: only a word-exact
    // equality (or a non-zero, not-all-ones fact) counts.
    if (fact_ == nullptr || fact_->instruction != &phi) return;
    if (a_ == 0 && !exact_) return;
    const int r = pushFactsThroughPhis(fact_, expected_, a_, mask_, block_, ctx_);
    if (r <= 0 || phi.owner == nullptr) return;
    const int arm = armOfFooterPredecessor(*phi.owner, r);
    if (arm == 0) return;
    const IfHeaderBlock* header = static_cast<const IfFooterBlock*>(phi.owner)->header;
    IrInstruction* outer = header->condition;
    if (outer == nullptr || !isBranchFactSource(*outer) || outer->opcode() != OP_IF) return;
    const int kind = compareKindOf(*outer);
    const bool takenWhenZero = kind == COMPARE_EQUAL || kind == COMPARE_EQUAL_INT;
    // The then-arm ran: the outer condition held.
    const bool zero = (arm == 1) == takenWhenZero;
    pushConditionFacts(outer, scopeHigh_, scopeLow_, zero ? 0 : 1, block_,
                       zero ? CODE_EQUAL : CODE_NON_ZERO, ctx_);
}

}  // namespace

void pushConditionFacts(IrInstruction* condition, int32_t scopeHigh, int32_t scopeLow,
                        int direction, Block* block, int32_t code, IrContext& ctx) {
    ValueNumbering* vn = ValueNumbering::of(ctx);
    if (condition == nullptr || block == nullptr || vn == nullptr) return;
    ConditionFactWalk(*vn, scopeHigh, scopeLow, direction, block, code, ctx).run(condition);
}

void setCompareKind(IrInstruction& instruction, int32_t kind) {
    const uint32_t opcode = instruction.opcode();
    if (opcode == OP_IF_CMP || opcode == OP_IF || opcode == OP_IF_REG)
        instruction.perChannel[0] = static_cast<uint32_t>(kind);
}

void installValueFactHooks(ValueSimplifierHooks& hooks) {
    hooks.buildOpcodeFacts = &buildOpcodeFacts;
    hooks.propagateSignAndRangeClasses = &propagateSignAndRangeClasses;
    hooks.copyValueNodeFacts = &copyValueNodeFacts;
    hooks.computeResultClasses = &computeResultClasses;
}

}  // namespace zel
