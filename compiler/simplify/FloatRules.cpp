// Floating-point identity and sign rules.
//
// Every rule reads the record's key (the value each source supplies to each
// destination component, constants with the source's modifiers applied)
// and, for the sign rules, the sign classes of the values. A rule either
// changes nothing and answers false, or rewrites the instruction through the
// replacement helpers, refreshes the record and answers true; a component
// rule may instead record a constant or value for its component.
//
// The rules keep the program's meaning as the opcodes evaluate it. Where the
// plain identity would change a result beyond the sign of a zero, the rule
// asks for what makes it exact:
// - the zero-factor multiplies (18, 19) give +0.0 for 0 * x whatever x is,
//   the IEEE forms (183, 262) do not (0 * inf is NaN, 0 * -2 is -0.0), so
//   the zero-factor identities apply to 18 and 19 only;
// - x + (-x) is +0.0 only for finite x: the operand must be a finite
//   constant or a value with a known range;
// - a float compare of a value with itself is decided only when the value
//   is known not to be a NaN;
// - the if conditions' kinds 6 and 7 compare words, so both zeros and the
//   sign class of INT_MIN do not decide them, and the integer compares
//   take classes only where the class fixes the integer's sign;
// - the pair rule of minimum and maximum reads the constants' signs before
//   the source's modifiers only when the source has no abs.
// The identities that differ only in the sign of a zero result stay.
#include "compiler/simplify/FloatRules.h"

#include <array>
#include <initializer_list>

#include "compiler/ir/Block.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opcodes/Evaluation.h"
#include "compiler/opcodes/FloatWords.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opt/Regions.h"
#include "compiler/opt/Ssa.h"
#include "compiler/opt/ValueNumbering.h"
#include "compiler/opt/ValueRecord.h"
#include "compiler/simplify/ResultReplacement.h"
#include "compiler/simplify/ValueFacts.h"
#include "compiler/simplify/ValueQueries.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

namespace {

// The condition words of a decided if condition, compared with kind equal
// against zero: 0.0 when the condition holds, 1.0 when it does not.
constexpr uint32_t CONDITION_HOLDS = FLOAT_ZERO;
constexpr uint32_t CONDITION_FAILS = FLOAT_ONE;

// Tables ------------------------------------------------------------------------

constexpr int CLASSES = SIGN_CLASSES;
constexpr int KINDS = 8;

// A sign class through negate and through abs. NaN has class 0, and |NaN|
// is a NaN, so abs keeps 0 (and the integer classes 7-10, which may hold a
// NaN word) unknown; abs of a value known non-zero is not known positive
// either, since that class may hold a NaN.
constexpr std::array<int8_t, CLASSES> NEGATE_MAP = {0, 6, 5, 3, 0, 2, 1, 0, 0, 0, 0};
constexpr std::array<int8_t, CLASSES> ABS_MAP = {0, 6, 5, 3, 0, 5, 6, 0, 0, 0, 0};

// One row of the compare table: the right-operand classes that make the
// comparison true and those that make it false, per kind, as class bit sets.
struct CompareRow {
    uint16_t whenTrue[KINDS];
    uint16_t whenFalse[KINDS];
};

constexpr uint16_t classes(std::initializer_list<int> list) {
    uint16_t set = 0;
    for (int c : list) set = static_cast<uint16_t>(set | (1u << c));
    return set;
}

// Kinds: 0 equal, 1 not equal, 2 greater, 3 greater or equal, 4 less, 5 less
// or equal, 6 equal and 7 not equal of the words. Class 8 (x differs from
// the word -1) says nothing about x being zero, so it does not decide a
// comparison with a zero. Both zeros compare equal as floats but not as
// words, so class 3 against class 3 does not decide kinds 6 and 7.
constexpr CompareRow COMPARE_ROWS[CLASSES] = {
    {{}, {}},
    // 1 negative
    {{0, classes({3, 5, 6}), 0, 0, classes({3, 5, 6}), classes({3, 5, 6}), 0, classes({3, 5, 6})},
     {classes({3, 5, 6}), 0, classes({3, 5, 6}), classes({3, 5, 6}), 0, 0, classes({3, 5, 6}), 0}},
    // 2 non-positive
    {{0, classes({6}), 0, 0, classes({6}), classes({3, 5, 6}), 0, classes({6})},
     {classes({6}), 0, classes({3, 5, 6}), classes({6}), 0, 0, classes({6}), 0}},
    // 3 zero
    {{classes({3}), classes({1, 4, 6}), classes({1}), classes({1, 2, 3}), classes({6}),
      classes({3, 5, 6}), 0, classes({1, 4, 6})},
     {classes({1, 4, 6}), classes({3}), classes({3, 5, 6}), classes({6}), classes({1, 2, 3}),
      classes({1}), classes({1, 4, 6}), 0}},
    // 4 non-zero
    {{0, classes({3}), 0, 0, 0, 0, 0, classes({3})},
     {classes({3}), 0, 0, 0, 0, 0, classes({3}), 0}},
    // 5 non-negative
    {{0, classes({1}), classes({1}), classes({1, 2, 3}), 0, 0, 0, classes({1})},
     {classes({1}), 0, 0, 0, classes({1, 2, 3}), classes({1}), classes({1}), 0}},
    // 6 positive
    {{0, classes({1, 2, 3}), classes({1, 2, 3}), classes({1, 2, 3}), 0, 0, 0, classes({1, 2, 3})},
     {classes({1, 2, 3}), 0, 0, 0, classes({1, 2, 3}), classes({1, 2, 3}), classes({1, 2, 3}), 0}},
    // 7
    {{classes({7}), classes({3, 8, 9})}, {classes({3, 8, 9}), classes({7})}},
    // 8
    {{0, classes({7})}, {classes({7}), 0}},
    // 9
    {{classes({9}), classes({3, 7, 10})}, {classes({3, 7, 10}), classes({9})}},
    // 10
    {{0, classes({9})}, {classes({9}), 0}},
};

// Minimum and maximum: 1 source 1, 2 source 2, 0 undecided.
struct MinMaxRow {
    uint16_t minimumFirst, minimumSecond, maximumFirst, maximumSecond;
};
constexpr MinMaxRow MIN_MAX_ROWS[CLASSES] = {
    {0, 0, 0, 0},
    {classes({3, 5, 6}), 0, 0, classes({3, 5, 6})},
    {classes({3, 5, 6}), 0, 0, classes({3, 5, 6})},
    {classes({5, 6}), classes({1, 2, 3}), classes({1, 2, 3}), classes({5, 6})},
    {0, 0, 0, 0},
    {0, classes({1, 2, 3}), classes({1, 2, 3}), 0},
    {0, classes({1, 2, 3}), classes({1, 2, 3}), 0},
    {0, 0, 0, 0},
    {0, 0, 0, 0},
    {0, 0, 0, 0},
    {0, 0, 0, 0},
};

bool inClassSet(uint16_t set, int32_t c) { return c >= 0 && c < CLASSES && ((set >> c) & 1) != 0; }
bool isClass(int32_t c) { return c >= 0 && c < CLASSES; }

// Record access ---------------------------------------------------------------------

IrContext& contextOf(const ValueRecord* record) { return *record->session; }
IrInstruction& instructionOf(const ValueRecord* record) { return *record->instruction; }

bool splitsComponents(const IrContext& ctx) {
    return ctx.isOptionEnabled(OPTION_SPLIT_COMPONENTS) ||
           ctx.isOptionEnabled(OPTION_SPLIT_RULE_COMPONENTS);
}

ConstantNode* constantNodeOfBits(const ValueRecord* record, uint32_t bits) {
    ValueNumbering* vn = ValueNumbering::of(contextOf(record));
    return vn != nullptr ? vn->findOrCreateConstantNode(bits) : nullptr;
}

ConstantNode* constantNodeOfId(const ValueRecord* record, int32_t id) {
    ValueNumbering* vn = ValueNumbering::of(contextOf(record));
    return vn != nullptr && isConstantValueId(id) ? vn->findConstantNodeById(id) : nullptr;
}

ValueNode* valueNodeOfId(const ValueRecord* record, int32_t id) {
    ValueNumbering* vn = ValueNumbering::of(contextOf(record));
    return vn != nullptr && isValueNodeId(id) ? vn->findValueNode(id) : nullptr;
}

// The bits source n supplies in component c (modifiers applied); NOT_KNOWN
// when that is no constant.
uint32_t componentConstant(const ValueRecord* record, int n, int c) {
    const int32_t id = sourceValueId(*record, n, c);
    return isConstantValueId(id) ? constantBitsOf(*record, id) : NOT_KNOWN;
}

bool holdsZeroConstant(const ValueRecord* record, int n, int c) {
    const uint32_t bits = componentConstant(record, n, c);
    return bits != NOT_KNOWN && isZeroWord(bits);
}

void recordConstant(ValueRecord* record, int c, uint32_t bits) {
    record->resultConstants[c] = constantNodeOfBits(record, bits);
}

// Records source n's constant as the value of component c when the
// instruction passes it through unchanged.
void recordSourceInComponent(ValueRecord* record, int n, int c) {
    if (!isUnmodifiedSource(instructionOf(record), n)) return;
    if (ConstantNode* node = constantNodeOfId(record, sourceValueId(*record, n, c)))
        record->resultConstants[c] = node;
}

void flipNegate(IrInstruction& instruction, int n) {
    IrOperand& operand = instruction.operand(n);
    operand.setFlags(OPERAND_NEGATE, !operand.negated());
}

bool acceptsShiftCode(const ValueRecord* record, int code) {
    const IrTarget* target = contextOf(record).target;
    if (code < -3 || code > 3) return false;
    return target != nullptr ? target->acceptsShiftCode(code, record->instruction) : code == 0;
}

bool allowsCompareRewrite(const ValueRecord* record) {
    const IrTarget* target = contextOf(record).target;
    return target == nullptr || target->allowsCompareRewrite(instructionOf(record));
}

// Either zero in every written component, one id throughout.
bool sourceIsZero(const ValueRecord* record, int n) {
    return allWrittenComponentsCarryZero(*record, n);
}

// The source that is not n of a two-source rule.
int otherOf(int n) { return n == 1 ? 2 : 1; }

// Finite and ordered values ---------------------------------------------------------

bool isFiniteWord(uint32_t bits) { return (bits & 0x7F800000u) != 0x7F800000u; }

// Source n's value in component c is a finite number: a finite constant, or
// a value whose range class bounds it.
bool isKnownFinite(const ValueRecord* record, int n, int c) {
    const int32_t id = sourceValueId(*record, n, c);
    if (isConstantValueId(id)) return isFiniteWord(constantBitsOf(*record, id));
    const ValueNode* node = valueNodeOfId(record, id);
    return node != nullptr && node->rangeClass != RANGE_OTHER;
}

// Source n's value in component c is no NaN: a constant that is none, or a
// value whose sign class orders it against zero or whose range bounds it.
bool isKnownOrdered(const ValueRecord* record, int n, int c) {
    const int32_t id = sourceValueId(*record, n, c);
    if (isConstantValueId(id)) return !isNaNWord(constantBitsOf(*record, id));
    const ValueNode* node = valueNodeOfId(record, id);
    if (node == nullptr) return false;
    const int32_t s = node->signClass;
    return s == SIGN_NEGATIVE || s == SIGN_NON_POSITIVE || s == SIGN_ZERO ||
           s == SIGN_NON_NEGATIVE || s == SIGN_POSITIVE || node->rangeClass != RANGE_OTHER;
}

// Sign classes of sources -------------------------------------------------------------

// The class a value of source n holds in component c through the register's
// current record (the compare and branch rules look there first: facts of
// the enclosing if live there).
int32_t registerSignClass(const ValueRecord* record, int n, int c) {
    IrInstruction& in = instructionOf(record);
    const IrOperand& operand = in.operand(n);
    if (operand.reg == nullptr || in.owner == nullptr) return SIGN_UNKNOWN;
    const uint8_t component = selectorByte(operand.selector, static_cast<uint32_t>(c));
    if (component >= 4) return SIGN_UNKNOWN;
    ValueRecord* current = operand.reg->currentValue(in.owner, contextOf(record));
    if (current == nullptr) return SIGN_UNKNOWN;
    const int32_t s = current->result.signClass(component);
    // The current record must describe the value the key names.
    return current->result.value[component] == sourceValueId(*record, n, c) ? s : SIGN_UNKNOWN;
}

// How the class of a source is read.
struct ClassReading {
    int classifyOperand;  // operand number classifySign is given for constants
    bool fromRegister;    // try the register's current record first
};

// The sign class of source n in component c; false when the rule must give
// up (no value, or a modified value under conservative folding).
bool sourceSignClass(const ValueRecord* record, int n, int c, ClassReading reading, int32_t* out) {
    IrContext& ctx = contextOf(record);
    const int32_t id = sourceValueId(*record, n, c);
    if (id == VALUE_NOT_SET) return false;
    if (isConstantValueId(id)) {
        *out = classifySign(constantBitsOf(*record, id), instructionOf(record),
                            reading.classifyOperand, c, ctx);
        if (!isClass(*out)) *out = SIGN_UNKNOWN;
        return true;
    }
    const bool negate = record->key.negate(n, c) != 0;
    const bool abs = record->key.absolute(n, c) != 0;
    if ((negate || abs) && ctx.isConservativeFolding()) return false;
    int32_t s = SIGN_UNKNOWN;
    if (reading.fromRegister) s = registerSignClass(record, n, c);
    if (s == SIGN_UNKNOWN) {
        if (const ValueNode* node = valueNodeOfId(record, id)) s = node->signClass;
    }
    if (!isClass(s)) s = SIGN_UNKNOWN;
    *out = signClassThroughModifiers(s, abs, negate);
    return true;
}

// A float sign class read for an integer compare. The word of a negative
// float is a negative integer and that of a positive float a positive one,
// but the float zeros are 0 and INT_MIN: a zero class holds only for the
// constant 0 (INT_MIN as a constant is negative), and the classes that
// admit -0.0 besides values of one sign say nothing of the integer.
int32_t integerSignClass(const ValueRecord* record, int n, int c, int32_t s) {
    const uint32_t bits = componentConstant(record, n, c);
    if (bits != NOT_KNOWN) {
        if (bits == 0) return SIGN_ZERO;
        if (bits == SIGN_BIT) return SIGN_NEGATIVE;
        return s == SIGN_ZERO || s == SIGN_NON_NEGATIVE ? SIGN_UNKNOWN : s;
    }
    return s == SIGN_ZERO || s == SIGN_NON_NEGATIVE ? SIGN_UNKNOWN : s;
}

// Compares two words by an if condition's kind: 0-5 as floats, 6 and 7 as
// words; false in *known for any other kind.
bool compareWords(int kind, uint32_t a, uint32_t b, bool* known) {
    *known = kind >= COMPARE_EQUAL && kind <= COMPARE_NOT_EQUAL_INT;
    return *known && evaluateCompareKind(kind, a, b);
}

// The answer of a kind on two equal operands; the float kinds need an
// operand that is no NaN.
bool equalOperandsAnswer(int kind) {
    return kind == COMPARE_EQUAL || kind == COMPARE_GREATER_EQUAL || kind == COMPARE_LESS_EQUAL ||
           kind == COMPARE_EQUAL_INT;
}

// Replacement ------------------------------------------------------------------------

// The instruction's output shift and saturate applied to a result word.
uint32_t finishedResult(const IrInstruction& instruction, uint32_t bits) {
    if (instruction.outputShift != 0) bits = applyOutputShift(instruction, bits);
    if (instruction.saturate != 0) bits = applySaturate(instruction, bits);
    return bits;
}

void replaceWithUniformLiteral(ValueRecord* record, uint32_t bits) {
    const uint32_t words[4] = {bits, bits, bits, bits};
    replaceWithLiteralMove(record, words);
    record->refresh();
}

void moveSource(ValueRecord* record, int n) {
    replaceWithSourceMove(record, n);
    record->refresh();
}

// The factor (source 1 or 2) that is 1.0 in every written component, else
// the one that is -1.0 (*minusOne set); 0 when neither is.
int unitFactorSource(const ValueRecord* record, bool* minusOne) {
    // Each factor's constant is read once (NOT_KNOWN unless one constant
    // fills every written component).
    const uint32_t factors[3] = {NOT_KNOWN, uniformSourceConstant(*record, 1),
                                 uniformSourceConstant(*record, 2)};
    for (const uint32_t one : {FLOAT_ONE, FLOAT_MINUS_ONE})
        for (int n = 1; n <= 2; ++n)
            if (factors[n] == one) {
                *minusOne = one == FLOAT_MINUS_ONE;
                return n;
            }
    return 0;
}

// Whether source n is known to be no NaN in every component the
// instruction writes.
bool isOrderedInWrittenComponents(ValueRecord* record, int n) {
    for (int c = 0; c < 4; ++c)
        if (isWrittenComponent(*record, c) && !isKnownOrdered(record, n, c)) return false;
    return true;
}

// The instruction becomes a move of |source n|, negated when `negate`.
void replaceWithAbsoluteMove(ValueRecord* record, int n, bool negate) {
    IrInstruction* move = replaceWithSourceMove(record, n);
    move->operand(1).setFlags(OPERAND_ABS, true);
    move->operand(1).setFlags(OPERAND_NEGATE, negate);
    record->refresh();
}

// Component c of the result is source n as it stands: where components are
// split, c becomes an instruction of its own, a move of source n; otherwise
// the source's constant, if it has one, is recorded as c's value.
void passSourceThroughComponent(ValueRecord* record, int n, int c) {
    if (splitsComponents(contextOf(record))) {
        splitOffComponent(record, c);
        moveSource(record, n);
    } else {
        recordSourceInComponent(record, n, c);
    }
}

// The opcode's own evaluation of one component of constant inputs; false
// when the opcode gives no value for them.
bool evaluateOnInputs(const ValueRecord* record, uint32_t a, uint32_t b, uint32_t* result) {
    IrInstruction& in = instructionOf(record);
    const uint32_t inputs[4] = {0, a, b, 0};
    uint32_t word = NOT_KNOWN;
    if (!evaluateComponent(*in.descriptor, &word, inputs, contextOf(record))) return false;
    if (word == NOT_KNOWN) return false;
    *result = finishedResult(in, word);
    return true;
}

bool isZeroFactorMultiply(uint32_t opcode) { return opcode == OP_MUL_V; }
bool isZeroFactorMultiplyAdd(uint32_t opcode) { return opcode == OP_MULADD_V; }

}  // namespace

// Tables ---------------------------------------------------------------------------------

int compareTableEntry(int32_t left, int32_t kind, int32_t right) {
    if (!isClass(left) || !isClass(right) || kind < 0 || kind >= KINDS) return 0;
    const CompareRow& row = COMPARE_ROWS[left];
    if (inClassSet(row.whenTrue[kind], right)) return 1;
    if (inClassSet(row.whenFalse[kind], right)) return 2;
    return 0;
}

int minimumTableEntry(int32_t class1, int32_t class2) {
    if (!isClass(class1) || !isClass(class2)) return 0;
    if (inClassSet(MIN_MAX_ROWS[class1].minimumFirst, class2)) return 1;
    if (inClassSet(MIN_MAX_ROWS[class1].minimumSecond, class2)) return 2;
    return 0;
}

int maximumTableEntry(int32_t class1, int32_t class2) {
    if (!isClass(class1) || !isClass(class2)) return 0;
    if (inClassSet(MIN_MAX_ROWS[class1].maximumFirst, class2)) return 1;
    if (inClassSet(MIN_MAX_ROWS[class1].maximumSecond, class2)) return 2;
    return 0;
}

int32_t signClassThroughModifiers(int32_t sign, bool abs, bool negate) {
    if (!isClass(sign)) return SIGN_UNKNOWN;
    if (abs) sign = ABS_MAP[sign];
    if (negate) sign = NEGATE_MAP[sign];
    return sign;
}

// Add ---------------------------------------------------------------------------------------

bool simplifyAddNegatedSelf(ValueRecord* record) {
    if (!areNegatedPair(*record, 1, 2)) return false;
    for (int c = 0; c < 4; ++c)
        if (isWrittenComponent(*record, c) && !isKnownFinite(record, 1, c)) return false;
    replaceWithUniformLiteral(record, FLOAT_ZERO);
    return true;
}

bool simplifyAddZero(ValueRecord* record) {
    for (int n = 1; n <= 2; ++n) {
        if (!sourceIsZero(record, n)) continue;
        takeSource(record, otherOf(n));
        return true;
    }
    return false;
}

bool simplifyAddSelfToShift(ValueRecord* record) {
    if (!areEqualSources(*record, 1, 2)) return false;
    const int code = instructionOf(record).outputShift + 1;
    if (!acceptsShiftCode(record, code)) return false;
    replaceWithScaledSourceMove(record, 2, code);
    record->refresh();
    return true;
}

bool simplifyAddNegatedSelfComponent(ValueRecord* record, int c) {
    if (!areNegatedPairIn(*record, c, 1, 2) || !isKnownFinite(record, 1, c)) return false;
    if (splitsComponents(contextOf(record))) {
        splitOffComponent(record, c);
        replaceWithUniformLiteral(record, FLOAT_ZERO);
    } else {
        recordConstant(record, c, FLOAT_ZERO);
    }
    return true;
}

bool simplifyAddZeroComponent(ValueRecord* record, int c) {
    for (int n = 1; n <= 2; ++n) {
        if (!holdsZeroConstant(record, n, c)) continue;
        passSourceThroughComponent(record, otherOf(n), c);
        return true;
    }
    return false;
}

bool simplifyAddSelfToShiftComponent(ValueRecord* record, int c) {
    if (!splitsComponents(contextOf(record)) || !areEqualSourcesIn(*record, c, 1, 2)) return false;
    const int code = instructionOf(record).outputShift + 1;
    if (!acceptsShiftCode(record, code)) return false;
    splitOffComponent(record, c);
    replaceWithScaledSourceMove(record, 2, code);
    record->refresh();
    return true;
}

// Multiply and multiply-add ---------------------------------------------------------------

bool cancelDoubleNegation(ValueRecord* record) {
    IrInstruction& in = instructionOf(record);
    if (in.srcCount < 2 || !in.operand(1).negated() || !in.operand(2).negated()) return false;
    in.operand(1).setFlags(OPERAND_NEGATE, false);
    in.operand(2).setFlags(OPERAND_NEGATE, false);
    record->refresh();
    return true;
}

bool simplifyMultiplyByZero(ValueRecord* record) {
    // Only the zero-factor multiply gives +0.0 for every other factor.
    if (!isZeroFactorMultiply(instructionOf(record).opcode())) return false;
    if (!sourceIsZero(record, 1) && !sourceIsZero(record, 2)) return false;
    replaceWithUniformLiteral(record, FLOAT_ZERO);
    return true;
}

bool simplifyFloatMultiplyByOne(ValueRecord* record) {
    bool minusOne = false;
    const int n = unitFactorSource(record, &minusOne);
    if (n == 0) return false;
    IrInstruction* move = replaceWithSourceMove(record, otherOf(n));
    if (minusOne) flipNegate(*move, 1);
    record->refresh();
    return true;
}

bool foldMultiplyScaleIntoShift(ValueRecord* record) {
    const int shift = instructionOf(record).outputShift;
    for (int i = 1; i <= 2; ++i) {
        const uint32_t v = uniformSourceConstant(*record, i);
        if (v == NOT_KNOWN) continue;
        const uint32_t m = v & ~SIGN_BIT;
        if (!isOutputShiftScale(m)) continue;
        const int code = outputShiftCodeOf(m) + shift;
        if (!acceptsShiftCode(record, code)) continue;
        IrInstruction* move = replaceWithScaledSourceMove(record, otherOf(i), code);
        if ((v & SIGN_BIT) != 0) flipNegate(*move, 1);
        record->refresh();
        return true;
    }
    return false;
}

bool simplifyMultiplyByZeroComponent(ValueRecord* record, int c) {
    if (!isZeroFactorMultiply(instructionOf(record).opcode())) return false;
    for (int n = 1; n <= 2; ++n) {
        if (!holdsZeroConstant(record, n, c)) continue;
        if (splitsComponents(contextOf(record))) {
            splitOffComponent(record, c);
            replaceWithUniformLiteral(record, FLOAT_ZERO);
        } else if (contextOf(record).keepsZeroSigns()) {
            // The zero factor's product is +0.0 whatever the zero's sign.
            record->resultConstants[c] = constantNodeOfBits(record, FLOAT_ZERO);
        } else {
            record->resultConstants[c] = constantNodeOfId(record, sourceValueId(*record, n, c));
        }
        return true;
    }
    return false;
}

bool simplifyMultiplyByOneComponent(ValueRecord* record, int c) {
    for (int n = 1; n <= 2; ++n) {
        const uint32_t bits = componentConstant(record, n, c);
        if (bits == NOT_KNOWN || static_cast<double>(floatOfWord(bits)) != 1.0) continue;
        passSourceThroughComponent(record, otherOf(n), c);
        return true;
    }
    return false;
}

bool foldMultiplyScaleIntoShiftComponent(ValueRecord* record, int c) {
    IrContext& ctx = contextOf(record);
    if (!splitsComponents(ctx)) return false;
    for (int n = 1; n <= 2; ++n) {
        const uint32_t v = componentConstant(record, n, c);
        if (v == NOT_KNOWN || isNaNWord(v)) continue;
        const bool negative = floatOfWord(v) < 0.0f;
        const uint32_t m = negative ? (v ^ SIGN_BIT) : v;
        if (!isOutputShiftScale(m)) continue;
        const int code = outputShiftCodeOf(m) + instructionOf(record).outputShift;
        if (!acceptsShiftCode(record, code)) continue;
        splitOffComponent(record, c);
        countTransform(ctx.program, COUNT_VALUE_REWRITE);
        IrInstruction* move = replaceWithScaledSourceMove(record, otherOf(n), code);
        if (negative) flipNegate(*move, 1);
        record->refresh();
        return true;
    }
    return false;
}

bool simplifyMadByZero(ValueRecord* record) {
    // 0 * x + y is y only when the product is the zero-factor one.
    if (!isZeroFactorMultiplyAdd(instructionOf(record).opcode())) return false;
    if (!sourceIsZero(record, 1) && !sourceIsZero(record, 2)) return false;
    takeSource(record, 3);
    return true;
}

bool simplifyMadZeroAddend(ValueRecord* record) {
    if (!sourceIsZero(record, 3)) return false;
    const uint32_t opcode = instructionOf(record).opcode() == OP_262 ? OP_MUL_NZ : OP_MUL_V;
    replaceWithBinaryOperation(record, opcode, 1, 2);
    record->refresh();
    return true;
}

bool simplifyMadByOne(ValueRecord* record) {
    bool minusOne = false;
    const int n = unitFactorSource(record, &minusOne);
    if (n == 0) return false;
    IrInstruction* add = replaceWithBinaryOperation(record, OP_ADD_V, otherOf(n), 3);
    if (minusOne) flipNegate(*add, 1);
    record->refresh();
    return true;
}

bool foldConstantProductOfMad(ValueRecord* record) {
    IrContext& ctx = contextOf(record);
    IrInstruction& in = instructionOf(record);
    if (ctx.target == nullptr || ctx.program == nullptr) return false;
    const bool zeroFactor = isZeroFactorMultiplyAdd(in.opcode());
    uint32_t products[4] = {0, 0, 0, 0};
    uint32_t negated[4] = {0, 0, 0, 0};
    uint32_t swizzle = SWIZZLE_IDENTITY;
    bool any = false;
    for (int c = 0; c < 4; ++c) {
        if (!isWrittenComponent(*record, c)) {
            swizzle = withSelectorByte(swizzle, static_cast<uint32_t>(c), SWIZZLE_UNUSED);
            continue;
        }
        const uint32_t a = componentConstant(record, 1, c);
        const uint32_t b = componentConstant(record, 2, c);
        if (a == NOT_KNOWN || b == NOT_KNOWN) return false;
        const float x = floatOfWord(a);
        const float y = floatOfWord(b);
        products[c] = wordOfFloat(zeroFactor ? multiplyZeroFactor(x, y) : x * y);
        negated[c] = products[c] ^ SIGN_BIT;
        any = true;
    }
    if (!any) return false;
    uint32_t found = swizzle;
    bool negate = false;
    IrInstruction* definition =
        findPoolLiteralOrNegation(ctx, products, negated, swizzle, &found, &negate);
    if (definition == nullptr) return false;
    replaceWithAddOfDefinition(record, definition, found, negate);
    record->refresh();
    return true;
}

namespace {

// Component c of the destination already holds the addend (source 3 in c)
// before the instruction runs: the previous-value operand supplies that
// value there, and the addend reaches the result unchanged (no modifier on
// it, no saturate, no output shift). Values that name no computation
// (unset, undefined, unwritten) never count as held.
bool destinationHoldsAddend(const ValueRecord* record, int c) {
    const IrInstruction& in = instructionOf(record);
    if (!in.hasPreviousValue() || in.saturate != 0 || in.outputShift != 0) return false;
    if (record->key.negate(3, c) != 0 || record->key.absolute(3, c) != 0) return false;
    const int32_t addend = sourceValueId(*record, 3, c);
    if (!isConstantValueId(addend) && addend < FIRST_VALUE_NODE_ID) return false;
    const int p = in.srcCount;
    const IrOperand& previous = in.operand(p);
    if (previous.negated() || previous.absolute()) return false;
    const uint8_t sel = selectorByte(previous.selector, static_cast<uint32_t>(c));
    if (sel >= 4) return false;
    const ValueRecord* prior = record->sourceRecord(p);
    return prior != nullptr && prior->result.value[sel] == addend;
}

}  // namespace

bool simplifyMadByZeroComponent(ValueRecord* record, int c) {
    if (!isZeroFactorMultiplyAdd(instructionOf(record).opcode())) return false;
    if (!holdsZeroConstant(record, 1, c) && !holdsZeroConstant(record, 2, c)) return false;
    if (splitsComponents(contextOf(record))) {
        // The component becomes the addend; where the destination holds it
        // already, the write is dropped instead of split off as a move.
        if (destinationHoldsAddend(record, c)) {
            dropWrittenComponent(record, c);
            record->refresh();
        } else {
            splitOffComponent(record, c);
            moveSource(record, 3);
        }
    } else {
        recordSourceInComponent(record, 3, c);
    }
    return true;
}

bool simplifyMadZeroAddendComponent(ValueRecord* record, int c) {
    if (!splitsComponents(contextOf(record)) || !holdsZeroConstant(record, 3, c)) return false;
    const uint32_t opcode = instructionOf(record).opcode() == OP_262 ? OP_MUL_NZ : OP_MUL_V;
    splitOffComponent(record, c);
    replaceWithBinaryOperation(record, opcode, 1, 2);
    record->refresh();
    return true;
}

bool simplifyMadByOneComponent(ValueRecord* record, int c) {
    if (!splitsComponents(contextOf(record))) return false;
    for (int n = 1; n <= 2; ++n) {
        const uint32_t bits = componentConstant(record, n, c);
        if (bits != FLOAT_ONE && bits != FLOAT_MINUS_ONE) continue;
        splitOffComponent(record, c);
        IrInstruction* add = replaceWithBinaryOperation(record, OP_ADD_V, otherOf(n), 3);
        if (bits == FLOAT_MINUS_ONE) flipNegate(*add, 1);
        record->refresh();
        return true;
    }
    return false;
}

// Minimum and maximum ----------------------------------------------------------------------

namespace {

// Whether a value of sign class `sign` may be a zero (of either sign: the
// classes do not tell +0.0 from -0.0).
bool mayBeZero(int32_t sign) {
    return sign != SIGN_NEGATIVE && sign != SIGN_NON_ZERO && sign != SIGN_POSITIVE;
}

bool simplifyMinMaxBySignClasses(ValueRecord* record, bool maximum) {
    // Where both sources may be zeros the evaluator answers source 1 (a zero
    // is not below or above the other), and the tables' answer keeps the
    // value but may take the other zero's sign.
    const bool keepsZeroSigns = contextOf(record).keepsZeroSigns();
    int decided = 0;
    bool anyWritten = false;
    for (int c = 0; c < 4; ++c) {
        if (!isWrittenComponent(*record, c)) continue;
        anyWritten = true;
        int32_t s1 = SIGN_UNKNOWN;
        int32_t s2 = SIGN_UNKNOWN;
        if (!sourceSignClass(record, 1, c, ClassReading{1, false}, &s1) ||
            !sourceSignClass(record, 2, c, ClassReading{2, false}, &s2))
            return false;
        if (keepsZeroSigns && mayBeZero(s1) && mayBeZero(s2)) return false;
        if (s1 == SIGN_ZERO && s2 == SIGN_ZERO) continue;
        const int answer = maximum ? maximumTableEntry(s1, s2) : minimumTableEntry(s1, s2);
        if (answer == 0 || (decided != 0 && answer != decided)) return false;
        decided = answer;
    }
    if (!anyWritten) return false;
    moveSource(record, decided != 0 ? decided : 1);
    return true;
}

}  // namespace

bool simplifyMaxBySignClasses(ValueRecord* record) {
    return simplifyMinMaxBySignClasses(record, true);
}

bool simplifyMinBySignClasses(ValueRecord* record) {
    return simplifyMinMaxBySignClasses(record, false);
}

bool simplifyMinMaxOfEqualOperands(ValueRecord* record) {
    if (!areEqualSources(*record, 1, 2)) return false;
    moveSource(record, 1);
    return true;
}

bool simplifyMinMaxOfNegatedPair(ValueRecord* record, bool maximum) {
    if (!areNegatedPair(*record, 1, 2)) return false;
    IrInstruction& in = instructionOf(record);
    // Constants of one sign before the modifiers: the result is source 1's
    // register read with the negate that gives the magnitude (maximum) or its
    // negation (minimum). Under abs the signs before it are not known.
    const bool sourceNegate = in.operand(1).negated();
    // The evaluator answers source 1 for a zero (max(-0.0, +0.0) is -0.0),
    // where the register's sign may pick the other zero; and the absolute
    // value below is +0.0 for either zero.
    const bool keepsZeroSigns = contextOf(record).keepsZeroSigns();
    if (!in.operand(1).absolute()) {
        int sign = -1;
        bool constants = true;
        for (int c = 0; c < 4 && constants; ++c) {
            if (!isWrittenComponent(*record, c)) continue;
            const uint32_t bits = componentConstant(record, 1, c);
            if (bits == NOT_KNOWN || isNaNWord(bits) || (keepsZeroSigns && isZeroWord(bits))) {
                constants = false;
                break;
            }
            const int raw = static_cast<int>(((bits >> 31) ^ (sourceNegate ? 1u : 0u)) & 1u);
            if (sign >= 0 && raw != sign) constants = false;
            sign = raw;
        }
        if (constants && sign >= 0) {
            IrInstruction* move = replaceWithSourceMove(record, 1);
            const bool signSet = sign == 1;
            move->operand(1).setFlags(OPERAND_NEGATE, maximum ? signSet : !signSet);
            move->operand(1).setFlags(OPERAND_ABS, false);
            record->refresh();
            return true;
        }
    }
    // The evaluator answers the second operand when the first is not greater
    // (or less), so max(NaN, -NaN) is the NaN with its sign flipped where the
    // absolute value clears it: only a value known to be no NaN may go.
    if (keepsZeroSigns || !allowsCompareRewrite(record) || !isOrderedInWrittenComponents(record, 1))
        return false;
    replaceWithAbsoluteMove(record, 1, !maximum);
    return true;
}

bool simplifyMinMaxOfEqualOperandsComponent(ValueRecord* record, int c) {
    if (!areEqualSourcesIn(*record, c, 1, 2)) return false;
    passSourceThroughComponent(record, 1, c);
    return true;
}

namespace {

bool simplifyMinMaxOfNegatedPairComponent(ValueRecord* record, int c, bool maximum) {
    if (!areNegatedPairIn(*record, c, 1, 2)) return false;
    const uint32_t first = componentConstant(record, 1, c);
    if (first == NOT_KNOWN || isNaNWord(first)) return false;
    // A zero of either sign: the evaluator answers source 1, -0.0 for
    // max(-0.0, +0.0), where the sign test below takes source 2.
    if (isZeroWord(first) && contextOf(record).keepsZeroSigns()) return false;
    const IrInstruction& in = instructionOf(record);
    if (in.saturate == 0 && in.outputShift == 0) {
        const int32_t asInteger = static_cast<int32_t>(first);
        const bool takeFirst = maximum ? asInteger >= 0 : asInteger <= 0;
        record->resultConstants[c] =
            constantNodeOfId(record, sourceValueId(*record, takeFirst ? 1 : 2, c));
    }
    return true;
}

}  // namespace

bool simplifyMaxOfNegatedPairComponent(ValueRecord* record, int c) {
    return simplifyMinMaxOfNegatedPairComponent(record, c, true);
}

bool simplifyMinOfNegatedPairComponent(ValueRecord* record, int c) {
    return simplifyMinMaxOfNegatedPairComponent(record, c, false);
}

// Dot products -------------------------------------------------------------------------------

namespace {

// The position of the single 1.0 among +0.0 words at positions 0..count-1
// of source n; -1 when the source has no such pattern.
int unitVectorPosition(const ValueRecord* record, int n, int count) {
    int position = -1;
    for (int p = 0; p < count; ++p) {
        const uint32_t bits = componentConstant(record, n, p);
        if (bits == FLOAT_ONE && position < 0) {
            position = p;
        } else if (bits != FLOAT_ZERO) {
            return -1;
        }
    }
    return position;
}

}  // namespace

bool selectComponentOfDot4(ValueRecord* record) {
    for (int n = 2; n >= 1; --n) {
        const int p = unitVectorPosition(record, n, 4);
        if (p < 0) continue;
        replaceWithComponentMove(record, otherOf(n), p, instructionOf(record).outputShift);
        record->refresh();
        return true;
    }
    return false;
}

bool selectComponentOfDot3(ValueRecord* record) {
    const int shift = instructionOf(record).outputShift;
    for (int n = 2; n >= 1; --n) {
        uint32_t words[3];
        bool constants = true;
        for (int p = 0; p < 3; ++p) {
            words[p] = componentConstant(record, n, p);
            constants = constants && words[p] != NOT_KNOWN;
        }
        if (!constants) continue;
        for (int p = 0; p < 3; ++p) {
            if (words[(p + 1) % 3] != FLOAT_ZERO || words[(p + 2) % 3] != FLOAT_ZERO) continue;
            int code = shift;
            if (words[p] != FLOAT_ONE) {
                if (!isOutputShiftScale(words[p])) continue;
                const int k = outputShiftCodeOf(words[p]);
                if (k == 0 || !acceptsShiftCode(record, shift + k)) continue;
                code = shift + k;
            }
            replaceWithComponentMove(record, otherOf(n), p, code);
            record->refresh();
            return true;
        }
    }
    return false;
}

bool foldDotScaleIntoShift(ValueRecord* record) {
    IrContext& ctx = contextOf(record);
    IrInstruction& in = instructionOf(record);
    for (int i = 1; i <= 2; ++i) {
        const uint32_t v = reductionSourceConstant(*record, i);
        if (v == NOT_KNOWN) continue;
        const uint32_t m = v & ~SIGN_BIT;
        if (m == FLOAT_ONE || !isOutputShiftScale(m)) continue;
        const int code = outputShiftCodeOf(m) + in.outputShift;
        if (!acceptsShiftCode(record, code)) continue;
        const uint32_t ones[4] = {FLOAT_ONE, FLOAT_ONE, FLOAT_ONE, FLOAT_ONE};
        record->sourceDefinitions[i] = setFloatLiteralSource(i, ones, in, ctx);
        in.outputShift = code;
        in.operand(i).setFlags(OPERAND_NEGATE | OPERAND_ABS, false);
        if ((v & SIGN_BIT) != 0) flipNegate(in, otherOf(i));
        record->refresh();
        return true;
    }
    return false;
}

bool dropZeroWFromDot4(ValueRecord* record) {
    IrInstruction& in = instructionOf(record);
    if (in.opcode() != OP_DOT4_V) return false;
    if (componentConstant(record, 1, 3) != FLOAT_ZERO &&
        componentConstant(record, 2, 3) != FLOAT_ZERO)
        return false;
    in.changeOpcode(OP_DOT3_V, contextOf(record));
    record->refresh();
    return true;
}

// Selects --------------------------------------------------------------------------------------

namespace {

// The select's decision in component c by the class of its test: 1 source
// 2, 2 source 3, 0 undecided, -1 the rule must give up.
int selectDecision(const ValueRecord* record, int c) {
    int32_t s = SIGN_UNKNOWN;
    if (!sourceSignClass(record, 1, c, ClassReading{0, false}, &s)) return -1;
    return compareTableEntry(s, compareKindOf(instructionOf(record)), SIGN_ZERO);
}

// The decision shared by every written component; 0 when there is none.
int uniformSelectDecision(const ValueRecord* record) {
    int decided = 0;
    for (int c = 0; c < 4; ++c) {
        if (!isWrittenComponent(*record, c)) continue;
        const int d = selectDecision(record, c);
        if (d <= 0 || (decided != 0 && d != decided)) return 0;
        decided = d;
    }
    return decided;
}

}  // namespace

bool selectBySignClass(ValueRecord* record) {
    const int decided = uniformSelectDecision(record);
    if (decided == 0) return false;
    moveSource(record, decided == 1 ? 2 : 3);
    return true;
}

bool selectBySignClassComponent(ValueRecord* record, int c) {
    // The component is decided on its own: only its result is recorded.
    const int d = selectDecision(record, c);
    if (d <= 0) return false;
    const int chosen = d == 1 ? 2 : 3;
    if (splitsComponents(contextOf(record))) {
        splitOffComponent(record, c);
        moveSource(record, chosen);
        return true;
    }
    if (!isUnmodifiedSource(instructionOf(record), chosen)) return true;
    const int32_t id = sourceValueId(*record, chosen, c);
    if (isConstantValueId(id))
        record->resultConstants[c] = constantNodeOfId(record, id);
    else if (ValueNode* node = valueNodeOfId(record, id))
        record->resultNodes[c] = node;
    return true;
}

bool simplifySelectOfEqualAlternatives(ValueRecord* record) {
    if (!areEqualSources(*record, 2, 3)) return false;
    moveSource(record, 2);
    return true;
}

bool simplifySelectOfNegatedAlternatives(ValueRecord* record) {
    IrInstruction& in = instructionOf(record);
    const uint32_t opcode = in.opcode();
    if (opcode != OP_CNDGTE_V && opcode != OP_CNDGT_V) return false;
    if (!allowsCompareRewrite(record)) return false;
    if (!sameValuesInWrittenComponents(*record, 2, 3) ||
        !sameValuesInWrittenComponents(*record, 1, 3))
        return false;
    for (int n = 1; n <= 3; ++n)
        if (in.operand(n).absolute()) return false;
    const bool n1 = in.operand(1).negated();
    const bool n2 = in.operand(2).negated();
    const bool n3 = in.operand(3).negated();
    bool negate;
    if ((!n1 && !n2 && n3) || (n1 && n2 && !n3)) {
        negate = false;
    } else if (n1 && !n2 && n3) {
        negate = true;
    } else {
        return false;
    }
    // A NaN test selects source 3, the NaN with the other sign than the
    // absolute value gives it: only values known to be no NaN may go.
    if (!isOrderedInWrittenComponents(record, 2)) return false;
    replaceWithAbsoluteMove(record, 2, negate);
    return true;
}

bool simplifySelectOfEqualAlternativesComponent(ValueRecord* record, int c) {
    if (!areEqualSourcesIn(*record, c, 2, 3)) return false;
    recordSourceInComponent(record, 3, c);
    return true;
}

// Compares ---------------------------------------------------------------------------------------

namespace {

// Source n's class for a compare in component c, with the integer reading
// for the integer compares; false when the rule gives up.
bool compareOperandClass(const ValueRecord* record, int n, int c, bool integer, int32_t* out) {
    if (!sourceSignClass(record, n, c, ClassReading{n, true}, out)) return false;
    if (integer) *out = integerSignClass(record, n, c, *out);
    return true;
}

// The result word of the compare for a truth value, shift and saturate
// applied.
uint32_t compareResultWord(const ValueRecord* record, bool truth) {
    const IrInstruction& in = instructionOf(record);
    uint32_t word = 0;
    compareResult(*in.descriptor, &word, truth);
    return finishedResult(in, word);
}

}  // namespace

bool foldCompareByValueClasses(ValueRecord* record) {
    const IrInstruction& in = instructionOf(record);
    const int kind = compareKindOf(in);
    if (kind < 0 || kind >= KINDS) return false;
    const bool integer = isIntegerCompareOpcode(in.opcode());
    uint32_t words[4] = {NOT_KNOWN, NOT_KNOWN, NOT_KNOWN, NOT_KNOWN};
    bool any = false;
    for (int c = 0; c < 4; ++c) {
        if (!isWrittenComponent(*record, c)) continue;
        int32_t s1 = SIGN_UNKNOWN;
        int32_t s2 = SIGN_UNKNOWN;
        if (!compareOperandClass(record, 1, c, integer, &s1) ||
            !compareOperandClass(record, 2, c, integer, &s2))
            return false;
        if (s1 == SIGN_UNKNOWN || s2 == SIGN_UNKNOWN) return false;
        const int entry = compareTableEntry(s1, kind, s2);
        if (entry == 0) return false;
        words[c] = compareResultWord(record, entry == 1);
        any = true;
    }
    if (!any) return false;
    if (replaceWithKnownConstant(record, words) == nullptr) return false;
    record->refresh();
    return true;
}

bool foldCompareOfEqualOperands(ValueRecord* record) {
    if (!areEqualSources(*record, 1, 2)) return false;
    const IrInstruction& in = instructionOf(record);
    if (!isIntegerCompareOpcode(in.opcode()) && !isOrderedInWrittenComponents(record, 1))
        return false;
    uint32_t v = 0;
    if (!evaluateOnInputs(record, 0, 0, &v)) return false;
    replaceWithUniformLiteral(record, v);
    return true;
}

bool foldConstantCompareComponent(ValueRecord* record, int c) {
    const uint32_t a = componentConstant(record, 1, c);
    const uint32_t b = componentConstant(record, 2, c);
    if (a == NOT_KNOWN || b == NOT_KNOWN) return false;
    uint32_t v = 0;
    if (!evaluateOnInputs(record, a, b, &v)) return false;
    recordConstant(record, c, v);
    countTransform(contextOf(record).program, COUNT_COMPARE_COMPONENT_FOLD);
    return true;
}

bool foldCompareOfEqualOperandsComponent(ValueRecord* record, int c) {
    if (!areEqualSourcesIn(*record, c, 1, 2)) return false;
    if (!isIntegerCompareOpcode(instructionOf(record).opcode()) && !isKnownOrdered(record, 1, c))
        return false;
    uint32_t v = 0;
    if (!evaluateOnInputs(record, 0, 0, &v)) return false;
    recordConstant(record, c, v);
    countTransform(contextOf(record).program, COUNT_COMPARE_COMPONENT_FOLD);
    return true;
}

// If conditions ----------------------------------------------------------------------------------

namespace {

// The positions an if condition reads: those where every source's swizzle
// names a component. False when there is none.
bool conditionPositions(const IrInstruction& in, bool positions[4]) {
    bool any = false;
    const int sources = in.opcode() == OP_IF_CMP ? 2 : 1;
    for (int c = 0; c < 4; ++c) {
        positions[c] = true;
        for (int n = 1; n <= sources; ++n)
            if (selectorByte(in.operand(n).selector, static_cast<uint32_t>(c)) >= 4)
                positions[c] = false;
        any = any || positions[c];
    }
    return any;
}

// The class of an if condition's operand: the integer reading for the word
// kinds 6 and 7.
bool conditionOperandClass(const ValueRecord* record, int n, int c, int kind, int32_t* out) {
    if (!sourceSignClass(record, n, c, ClassReading{n, true}, out)) return false;
    if (kind == COMPARE_EQUAL_INT || kind == COMPARE_NOT_EQUAL_INT)
        *out = integerSignClass(record, n, c, *out);
    return true;
}

// Fills the positions the condition does not read with the word of the
// first one it reads, so that every reading of the literal agrees.
bool completeConditionWords(const bool positions[4], uint32_t words[4]) {
    int first = -1;
    for (int c = 0; c < 4 && first < 0; ++c)
        if (positions[c]) first = c;
    if (first < 0) return false;
    bool uniform = true;
    for (int c = 0; c < 4; ++c) {
        if (!positions[c]) words[c] = words[first];
        uniform = uniform && words[c] == words[first];
    }
    return uniform;
}

// Ends a decided condition: the untaken arm goes when the whole condition
// agrees and the if may lose it, else the condition becomes the literal.
void finishDecidedCondition(ValueRecord* record, const uint32_t words[4], bool uniform) {
    IrInstruction& in = instructionOf(record);
    if (uniform && in.owner != nullptr && in.owner->isIfHeader() &&
        contextOf(record).isOptionEnabled(OPTION_FOLD_KNOWN_IFS)) {
        removeUntakenBranch(record, words[0]);
        return;
    }
    setBranchConditionLiterals(record, words);
}

// Removes source k (from 1) of every live phi at the top of `block`.
void removePhiSource(Block* block, int k, IrContext& ctx) {
    for (IrInstruction* in = block->firstInstruction(); in != nullptr && in != block->endMarker();
         in = IrInstruction::fromNode(in->next)) {
        if (!in->isPhi()) break;
        if (!in->isLive() || k < 1 || k > in->srcCount) continue;
        for (int i = k; i < in->srcCount; ++i) {
            in->operand(i).assign(in->operand(i + 1));
            in->operand(i).definition = in->operand(i + 1).definition;
            setAttachedValue(*in, static_cast<uint32_t>(i),
                             attachedValue(*in, static_cast<uint32_t>(i + 1)), ctx);
        }
        in->operand(in->srcCount).clear();
        in->operand(in->srcCount).definition = nullptr;
        setAttachedValue(*in, static_cast<uint32_t>(in->srcCount), nullptr, ctx);
        --in->srcCount;
    }
}

// Every phi of `block` keeps only its first source.
void keepFirstPhiSource(Block* block) {
    for (IrInstruction* in = block->firstInstruction(); in != nullptr && in != block->endMarker();
         in = IrInstruction::fromNode(in->next)) {
        if (!in->isPhi()) break;
        if (in->isLive() && in->srcCount > 1) in->srcCount = 1;
    }
}

// Deletes the instructions of the straight run from `start`; answers its
// end and adds to *sawBreak whether it met a BREAK or CONTINUE.
Block* deleteStraightRun(IrProgram& program, Block* start, bool* sawBreak) {
    bool met = false;
    Block* end = straightRunEnd(start, &met);
    if (end == nullptr) end = start;
    deleteRegionInstructions(program, start, end);
    *sawBreak = *sawBreak || met;
    return end;
}

// Decides the condition of a branch of `opcode` position by position:
// `decide(c, kind, &holds)` for each position the condition reads (false:
// the rule gives up). The decided condition then replaces the branch's.
template <class Decide>
bool foldConditionByPositions(ValueRecord* record, uint32_t opcode, Decide decide) {
    IrInstruction& in = instructionOf(record);
    if (in.opcode() != opcode) return false;
    const int kind = compareKindOf(in);
    bool positions[4];
    if (!conditionPositions(in, positions)) return false;
    uint32_t words[4] = {FLOAT_ZERO, FLOAT_ZERO, FLOAT_ZERO, FLOAT_ZERO};
    for (int c = 0; c < 4; ++c) {
        if (!positions[c]) continue;
        bool holds = false;
        if (!decide(c, kind, &holds)) return false;
        words[c] = holds ? CONDITION_HOLDS : CONDITION_FAILS;
    }
    const bool uniform = completeConditionWords(positions, words);
    finishDecidedCondition(record, words, uniform);
    return true;
}

}  // namespace

bool foldConditionBySignClass(ValueRecord* record) {
    return foldConditionByPositions(record, OP_IF, [&](int c, int kind, bool* holds) {
        int32_t s = SIGN_UNKNOWN;
        if (!conditionOperandClass(record, 1, c, kind, &s)) return false;
        const int entry = compareTableEntry(s, kind, SIGN_ZERO);
        *holds = entry == 1;
        return entry != 0;
    });
}

bool foldBranchCompare(ValueRecord* record) {
    return foldConditionByPositions(record, OP_IF_CMP, [&](int c, int kind, bool* holds) {
        const uint32_t a = componentConstant(record, 1, c);
        const uint32_t b = componentConstant(record, 2, c);
        if (a != NOT_KNOWN && b != NOT_KNOWN) {
            bool known;
            *holds = compareWords(kind, a, b, &known);
            return known;
        }
        int32_t s1 = SIGN_UNKNOWN;
        int32_t s2 = SIGN_UNKNOWN;
        if (!conditionOperandClass(record, 1, c, kind, &s1) ||
            !conditionOperandClass(record, 2, c, kind, &s2))
            return false;
        const int entry = compareTableEntry(s1, kind, s2);
        *holds = entry == 1;
        return entry != 0;
    });
}

bool foldBranchCompareOfEqualOperands(ValueRecord* record) {
    IrInstruction& in = instructionOf(record);
    if (in.opcode() != OP_IF_CMP) return false;
    const int kind = compareKindOf(in);
    if (kind < 0 || kind >= KINDS) return false;
    bool positions[4];
    if (!conditionPositions(in, positions)) return false;
    for (int c = 0; c < 4; ++c) {
        if (!positions[c]) continue;
        if (!areEqualSourcesIn(*record, c, 1, 2)) return false;
        if (kind < COMPARE_EQUAL_INT && !isKnownOrdered(record, 1, c)) return false;
    }
    const uint32_t word = equalOperandsAnswer(kind) ? CONDITION_HOLDS : CONDITION_FAILS;
    const uint32_t words[4] = {word, word, word, word};
    setBranchConditionLiterals(record, words);
    return true;
}

bool canonicaliseBranchCompare(ValueRecord* record) {
    IrContext& ctx = contextOf(record);
    IrInstruction& in = instructionOf(record);
    if (in.opcode() != OP_IF_CMP || ctx.target == nullptr) return false;
    const int kind = compareKindOf(in);
    if (kind < 0 || kind >= KINDS) return false;
    bool positions[4];
    if (!conditionPositions(in, positions)) return false;
    int32_t shared = SIGN_UNKNOWN;
    for (int c = 0; c < 4; ++c) {
        if (!positions[c]) continue;
        const uint32_t zero = componentConstant(record, 2, c);
        if (zero == NOT_KNOWN || !isZeroWord(zero)) return false;
        int32_t s = SIGN_UNKNOWN;
        if (!conditionOperandClass(record, 1, c, kind, &s) || s == SIGN_UNKNOWN) return false;
        if (shared != SIGN_UNKNOWN && s != shared) return false;
        shared = s;
    }
    if (ctx.target->literalSourceCode(static_cast<uint32_t>(kind)) != 0) return false;
    const uint32_t newKind = ctx.target->literalSourceValue(static_cast<uint32_t>(kind), shared);
    if (newKind == static_cast<uint32_t>(kind)) return false;
    setCompareKind(in, static_cast<int32_t>(newKind));
    record->refresh();
    return true;
}

void setBranchConditionLiterals(ValueRecord* record, const uint32_t bits[4]) {
    IrContext& ctx = contextOf(record);
    IrInstruction& in = instructionOf(record);
    record->sourceDefinitions[1] = setFloatLiteralSource(1, bits, in, ctx);
    in.operand(1).setFlags(OPERAND_NEGATE | OPERAND_ABS, false);
    if (in.opcode() == OP_IF_CMP) {
        const uint32_t zeros[4] = {FLOAT_ZERO, FLOAT_ZERO, FLOAT_ZERO, FLOAT_ZERO};
        record->sourceDefinitions[2] = setFloatLiteralSource(2, zeros, in, ctx);
        in.operand(2).setFlags(OPERAND_NEGATE | OPERAND_ABS, false);
    }
    setCompareKind(in, COMPARE_EQUAL);
    record->refresh();
}

void removeUntakenBranch(ValueRecord* record, uint32_t condition) {
    IrContext& ctx = contextOf(record);
    IrInstruction& in = instructionOf(record);
    if (in.owner == nullptr || !in.owner->isIfHeader() || in.owner->program == nullptr) return;
    IrProgram& program = *in.owner->program;
    auto* header = static_cast<IfHeaderBlock*>(in.owner);
    Block* footer = header->footer;
    const bool thenTaken = condition == CONDITION_HOLDS;
    header->knownOutcome = thenTaken ? 1 : 2;

    // 1. The untaken arm loses its instructions.
    Block* start = thenTaken ? header->elseBlock : header->thenBlock;
    bool sawBreak = false;
    if (start != nullptr && start != footer) deleteStraightRun(program, start, &sawBreak);
    if (footer == nullptr) return;

    // 2. The footer's phis go: only one arm still brings values.
    for (IrInstruction* phi = footer->firstInstruction();
         phi != nullptr && phi != footer->endMarker();) {
        IrInstruction* next = IrInstruction::fromNode(phi->next);
        if (!phi->isPhi()) break;
        if (phi->isLive()) phi->remove(ctx);
        phi = next;
    }

    // 3. A footer reached only through the deleted arm (the kept one leaves
    // through a BREAK or CONTINUE): the code behind it can no longer run.
    if (footer->predecessorCount() != 1 || sawBreak || !footer->hasSuccessors()) return;
    Block* runEnd = deleteStraightRun(program, footer->successor(0), &sawBreak);
    for (;;) {
        if (sawBreak || !runEnd->hasSuccessors()) break;
        Block* next = runEnd->successor(0);
        if (!next->isIfFooter() || next->predecessorCount() != 1 || !next->hasSuccessors()) break;
        runEnd = deleteStraightRun(program, next->successor(0), &sawBreak);
    }

    // 4. The block after the last deleted run drops what came along it.
    if (!runEnd->hasSuccessors()) return;
    Block* after = runEnd->successor(0);
    const int32_t position = after->predecessorIndex(runEnd);
    if (after->isLoopFooter()) {
        if (after->predecessorCount() == 1) {
            Block* b = runEnd;
            for (int guard = 0; b != nullptr && !b->isLoopHeader() && guard < (1 << 20); ++guard)
                b = b->hasSuccessors() ? b->successor(0) : nullptr;
            if (b != nullptr) keepFirstPhiSource(b);
        } else if (position >= 0) {
            removePhiSource(after, position + 1, ctx);
        }
    } else if (after->isIfFooter()) {
        if ((after->flags & BLOCK_FLAG_PHIS_CREATED) != 0) {
            if (position >= 0) removePhiSource(after, position + 1, ctx);
        } else if (after->predecessorCount() == 1) {
            // A footer that another arm still reaches keeps its pending phis:
            // they bring that arm's values (its block does not dominate the
            // footer); the dead path's operand is never read.
            after->pendingPhis = nullptr;
        }
    }
}

}  // namespace zel
