#include "compiler/simplify/FloatRules.h"

namespace zel {

// Stand-ins until the real definitions land.
int compareTableEntry(int32_t, int32_t, int32_t) { return 0; }
int minimumTableEntry(int32_t, int32_t) { return 0; }
int maximumTableEntry(int32_t, int32_t) { return 0; }
bool simplifyAddNegatedSelf(ValueRecord*) { return false; }
bool simplifyAddZero(ValueRecord*) { return false; }
bool simplifyAddSelfToShift(ValueRecord*) { return false; }
bool simplifyAddNegatedSelfComponent(ValueRecord*, int) { return false; }
bool simplifyAddZeroComponent(ValueRecord*, int) { return false; }
bool simplifyAddSelfToShiftComponent(ValueRecord*, int) { return false; }
bool cancelDoubleNegation(ValueRecord*) { return false; }
bool simplifyMultiplyByZero(ValueRecord*) { return false; }
bool simplifyFloatMultiplyByOne(ValueRecord*) { return false; }
bool foldMultiplyScaleIntoShift(ValueRecord*) { return false; }
bool simplifyMultiplyByZeroComponent(ValueRecord*, int) { return false; }
bool simplifyMultiplyByOneComponent(ValueRecord*, int) { return false; }
bool foldMultiplyScaleIntoShiftComponent(ValueRecord*, int) { return false; }
bool simplifyMadByZero(ValueRecord*) { return false; }
bool simplifyMadZeroAddend(ValueRecord*) { return false; }
bool simplifyMadByOne(ValueRecord*) { return false; }
bool foldConstantProductOfMad(ValueRecord*) { return false; }
bool simplifyMadByZeroComponent(ValueRecord*, int) { return false; }
bool simplifyMadZeroAddendComponent(ValueRecord*, int) { return false; }
bool simplifyMadByOneComponent(ValueRecord*, int) { return false; }
bool simplifyMaxBySignClasses(ValueRecord*) { return false; }
bool simplifyMinBySignClasses(ValueRecord*) { return false; }
bool simplifyMinMaxOfEqualOperands(ValueRecord*) { return false; }
bool simplifyMinMaxOfNegatedPair(ValueRecord*, bool) { return false; }
bool simplifyMinMaxOfEqualOperandsComponent(ValueRecord*, int) { return false; }
bool simplifyMaxOfNegatedPairComponent(ValueRecord*, int) { return false; }
bool simplifyMinOfNegatedPairComponent(ValueRecord*, int) { return false; }
bool selectComponentOfDot3(ValueRecord*) { return false; }
bool selectComponentOfDot4(ValueRecord*) { return false; }
bool foldDotScaleIntoShift(ValueRecord*) { return false; }
bool dropZeroWFromDot4(ValueRecord*) { return false; }
bool selectBySignClass(ValueRecord*) { return false; }
bool selectBySignClassComponent(ValueRecord*, int) { return false; }
bool simplifySelectOfEqualAlternatives(ValueRecord*) { return false; }
bool simplifySelectOfNegatedAlternatives(ValueRecord*) { return false; }
bool simplifySelectOfEqualAlternativesComponent(ValueRecord*, int) { return false; }
bool foldCompareByValueClasses(ValueRecord*) { return false; }
bool foldCompareOfEqualOperands(ValueRecord*) { return false; }
bool foldConstantCompareComponent(ValueRecord*, int) { return false; }
bool foldCompareOfEqualOperandsComponent(ValueRecord*, int) { return false; }
bool foldConditionBySignClass(ValueRecord*) { return false; }
bool foldBranchCompare(ValueRecord*) { return false; }
bool foldBranchCompareOfEqualOperands(ValueRecord*) { return false; }
bool canonicaliseBranchCompare(ValueRecord*) { return false; }
void setBranchConditionLiterals(ValueRecord*, const uint32_t*) {}
void removeUntakenBranch(ValueRecord*, uint32_t) {}

}  // namespace zel
