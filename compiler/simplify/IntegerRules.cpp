#include "compiler/simplify/IntegerRules.h"

namespace zel {

// Stand-ins until the real definitions land.
bool simplifyZeroSecondOperand(ValueRecord*) { return false; }
bool simplifyIntegerZeroOperand(ValueRecord*) { return false; }
bool simplifyMultiplyByOne(ValueRecord*) { return false; }
bool simplifyMultiplyByPowerOfTwo(ValueRecord*) { return false; }
bool multiplyRulePowerOfTwo(ValueRecord*, int) { return false; }
bool simplifyUnsignedDivideByZeroOrOne(ValueRecord*) { return false; }
bool simplifyUnsignedRemainderByZeroOrOne(ValueRecord*) { return false; }
bool simplifyUnsignedRemainderByPowerOfTwo(ValueRecord*) { return false; }
bool expandUnsignedDivideByConstant(ValueRecord*) { return false; }
bool expandUnsignedRemainderByConstant(ValueRecord*) { return false; }
bool unsignedDivideRuleZeroOrOne(ValueRecord*, int) { return false; }
bool unsignedDivideRuleConstant(ValueRecord*, int) { return false; }
bool unsignedRemainderRuleZeroOrOne(ValueRecord*, int) { return false; }
bool unsignedRemainderRulePowerOfTwo(ValueRecord*, int) { return false; }
bool unsignedRemainderRuleConstant(ValueRecord*, int) { return false; }
bool foldAddOfAddConstant(ValueRecord*) { return false; }
bool distributeMultiplyOverAddConstant(ValueRecord*) { return false; }
DivisionMultiplier chooseDivisionMultiplier(uint32_t, int) { return {}; }
IrInstruction* emitPerComponentLiteralOps(IrInstruction*, uint32_t, IlRegister*, uint32_t,
                                          IlRegister*, uint32_t, uint32_t, IrContext&) {
    return nullptr;
}

}  // namespace zel
