// Value facts: what is known about the values of result components.
//
// While value numbering computes an instruction's result values it
// attaches facts to them: a sign class and a range class per component,
// value-plus-constant and value-times-constant facts of integer adds and
// multiplies, and facts that hold on entry to the arms of an if (branch
// facts). A class of 0 means nothing is known; no consumer may conclude
// anything from 0. The simplifier's rules read the facts to remove or
// rewrite instructions.
//
// Requires: a value-numbering run (ValueNumbering.h) for everything that
// touches records. Changes: the records' computed facts and value nodes,
// and the blocks' branch-fact vectors.
#pragma once

#include <cstdint>

namespace zel {

class Block;
class IrInstruction;
struct IrContext;
struct ValueComponents;
struct ValueNode;
struct ValueRecord;
struct ValueSimplifierHooks;

enum SignClass : int32_t {
    SIGN_UNKNOWN = 0,  // also the class of a NaN
    SIGN_NEGATIVE = 1,
    SIGN_NON_POSITIVE = 2,
    SIGN_ZERO = 3,  // +0.0, -0.0, integer 0
    SIGN_NON_ZERO = 4,
    SIGN_NON_NEGATIVE = 5,
    SIGN_POSITIVE = 6,
    SIGN_CLASS_7 = 7,
    SIGN_CLASS_8 = 8,  // x where (x xor -1) is known non-zero
    SIGN_CLASS_9 = 9,
    SIGN_CLASS_10 = 10,  // x where (x != -1) is known true
    SIGN_CLASSES = 11,
};

enum RangeClass : int32_t {
    RANGE_OTHER = 0,
    RANGE_ONE = 1,
    RANGE_ZERO = 2,
    RANGE_MINUS_ONE = 3,
    RANGE_UNIT = 4,      // within [0, 1]
    RANGE_NEG_UNIT = 5,  // within [-1, 0]
    RANGE_CLASSES = 6,
};

enum NumericKind : int32_t {
    NUMERIC_UNKNOWN = 0,
    NUMERIC_INTEGER = 1,
    NUMERIC_FLOAT = 2,
};

// The unary maps of the two lattices (abs is applied before negate).
int32_t negateSign(int32_t sign);
int32_t absSign(int32_t sign);
int32_t saturateSign(int32_t sign);
int32_t negateRange(int32_t range);
int32_t absRange(int32_t range);
int32_t saturateRange(int32_t range);

// The sign and range tables by opcode: add, multiply, multiply-add
// (add of the product and source 3), maximum, minimum, the selects 35-37
// (sources 2 and 3) and move (source 1); 0 for every other opcode.
int32_t combineSignClasses(uint32_t opcode, int32_t s1, int32_t s2, int32_t s3);
int32_t combineRangeClasses(uint32_t opcode, int32_t r1, int32_t r2, int32_t r3);

// Component predicates.
bool isSignNegative(const ValueComponents& components, int c);
bool isSignKnownNonNegative(const ValueComponents& components, int c);
bool isRangeWithinUnit(const ValueComponents& components, int c);

// Classification of a value read by operand `operand` (0 = the result) of
// `instruction` in component c.
int32_t valueNumericKind(const IrInstruction& instruction, int operand, int c, IrContext& ctx);
int32_t classifySign(uint32_t bits, const IrInstruction& instruction, int operand, int c,
                     IrContext& ctx);
int32_t classifyRange(uint32_t bits, const IrInstruction& instruction, int operand, int c,
                      IrContext& ctx);

// Fact building, in the order ValueRecord::computeValues calls it.
void buildOpcodeFacts(ValueRecord* record);
// The sign class, then the range class, of a newly made result component
// (nothing when its constant is known), from its sources' classes, each
// source read once. saturateChanged: four bytes owned by the caller,
// initialised to 1; byte c says whether saturation changed the range.
void propagateSignAndRangeClasses(ValueRecord* record, int c, uint8_t saturateChanged[4]);
void copyValueNodeFacts(ValueRecord* record, int c, const ValueNode* node);
// The sign and range classes of the written result components.
void computeResultClasses(ValueRecord* record);

// Add and multiply facts of integer adds and multiplies; true when made.
bool recordAddConstantFacts(ValueRecord* record);
bool recordMultiplyConstantFacts(ValueRecord* record);

// Copies every non-zero result value and sign class of a fact record over
// the destination's result.
void mergeNonZeroFacts(ValueRecord& destination, const ValueRecord& factRecord);

// Branch facts.
bool isBranchFactSource(const IrInstruction& instruction);
void pushBranchFacts(ValueRecord* record);
ValueRecord* makeFactRecord(IrInstruction* instruction, uint32_t mask, int32_t scopeHigh,
                            int32_t scopeLow, IrContext& ctx);
bool sourceMatchesConstants(const IrInstruction& instruction, int n, uint32_t mask,
                            const int32_t expected[4], int mode);
int phiSourceForFact(ValueRecord* fact, const int32_t expected[4], int direction, uint32_t mask);
int pushFactsThroughPhis(ValueRecord* fact, const int32_t expected[4], int direction, uint32_t mask,
                         Block* block, IrContext& ctx);
void pushConditionFacts(IrInstruction* condition, int32_t scopeHigh, int32_t scopeLow,
                        int direction, Block* block, int32_t code, IrContext& ctx);

// Sets the compare kind (0-7) of an if condition (opcodes 134-136); other
// opcodes are left alone. compareKindOf and evaluateCompare are in
// compiler/opcodes/RewriteSupport.h.
void setCompareKind(IrInstruction& instruction, int32_t kind);

// Fills the fact-building entries of the value-numbering hooks.
void installValueFactHooks(ValueSimplifierHooks& hooks);

}  // namespace zel
