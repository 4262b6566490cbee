// Integer identities and unsigned division by constants.
//
// The integer opcodes' descriptors call these rules: identities with 0 and
// 1, chains of adds and multiplies by constants, multiplication and
// unsigned remainder by powers of two, and unsigned division and remainder
// by any constant as multiply-high sequences. Each answers true when it
// applied and leaves the record refreshed.
//
// The expansions build their sequences in register form (new instructions
// name IL registers; value numbering links them when its walk reaches
// them). The instruction they replace stops defining its destination
// register first, so the sequence reads the dividend and the destination's
// previous value as they were before it, even when the dividend is the
// destination register.
//
// Requires: a value-numbering run. Changes: the record's instruction and
// the instructions the expansions insert after it.
#pragma once

#include <cstdint>

namespace zel {

class IlRegister;
class IrInstruction;
struct IrContext;
struct ValueRecord;

bool simplifyZeroSecondOperand(ValueRecord* record);
bool simplifyIntegerZeroOperand(ValueRecord* record);
bool simplifyMultiplyByOne(ValueRecord* record);
bool simplifyMultiplyByPowerOfTwo(ValueRecord* record);
bool multiplyRulePowerOfTwo(ValueRecord* record, int c);
bool simplifyUnsignedDivideByZeroOrOne(ValueRecord* record);
bool simplifyUnsignedRemainderByZeroOrOne(ValueRecord* record);
bool simplifyUnsignedRemainderByPowerOfTwo(ValueRecord* record);
bool expandUnsignedDivideByConstant(ValueRecord* record);
bool expandUnsignedRemainderByConstant(ValueRecord* record);
bool unsignedDivideRuleZeroOrOne(ValueRecord* record, int c);
bool unsignedDivideRuleConstant(ValueRecord* record, int c);
bool unsignedRemainderRuleZeroOrOne(ValueRecord* record, int c);
bool unsignedRemainderRulePowerOfTwo(ValueRecord* record, int c);
bool unsignedRemainderRuleConstant(ValueRecord* record, int c);
bool foldAddOfAddConstant(ValueRecord* record);
bool distributeMultiplyOverAddConstant(ValueRecord* record);

// The multiplier of unsigned division by d (at least 2) at `precision`
// bits: multiplier (up to 33 bits), post-shift and l = ceil(log2 d). For a
// power of two only powerOfTwo and log2Ceiling are set.
struct DivisionMultiplier {
    bool powerOfTwo;
    uint64_t multiplier;
    int shift;
    int log2Ceiling;
};
DivisionMultiplier chooseDivisionMultiplier(uint32_t d, int precision);

// The instruction sequence that divides an unsigned word n by the constant
// d, as expandUnsignedDivideByConstant emits it (mulhi is the upper word of
// the 64-bit product):
//   DIVIDE_BY_SHIFT          q = n >> postShift
//   DIVIDE_BY_MULTIPLY_HIGH  q = mulhi(n >> preShift, multiplier) >> postShift
//                            (preShift is 0 unless d is even and the
//                            multiplier of d itself needs 33 bits)
//   DIVIDE_BY_ADD_BACK       t = mulhi(n, multiplier);
//                            q = (((n - t) >> 1) + t) >> postShift
// A shift by 0 is left out.
enum DivisionSequence : int32_t {
    DIVIDE_BY_SHIFT = 0,
    DIVIDE_BY_MULTIPLY_HIGH = 1,
    DIVIDE_BY_ADD_BACK = 2,
};
struct DivisionPlan {
    DivisionSequence sequence;
    int preShift;
    uint32_t multiplier;
    int postShift;
};
// False for d below 2.
bool planUnsignedDivision(uint32_t d, DivisionPlan* plan);

// One instruction of `opcode` per component `mask` writes, reading `source`
// through the component `swizzle` selects and the literal `value`; answers
// the last.
IrInstruction* emitPerComponentLiteralOps(IrInstruction* after, uint32_t opcode,
                                          IlRegister* destination, uint32_t mask,
                                          IlRegister* source, uint32_t swizzle, uint32_t value,
                                          IrContext& ctx);

}  // namespace zel
