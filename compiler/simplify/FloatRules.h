// Floating-point identity and sign rules.
//
// The simplifier's rules for the float ALU opcodes: add, multiply,
// multiply-add, minimum and maximum, the dot products, the selects, the
// compares and the two if-condition opcodes. Each answers true when it
// applied; a whole-instruction rule then leaves the record refreshed, a
// component rule may only record a constant or value for its component.
//
// Requires: a value-numbering run. Changes: the record's instruction
// through the replacement helpers, its known constants, branch condition
// literals and, for a decided if, the untaken arm.
#pragma once

#include <cstdint>

namespace zel {

struct ValueRecord;

// The compare table: [left class][kind 0-7][right class] gives 0
// undecided, 1 true, 2 false.
int compareTableEntry(int32_t left, int32_t kind, int32_t right);
// The minimum and maximum tables: 0 undecided, 1 source 1, 2 source 2.
int minimumTableEntry(int32_t class1, int32_t class2);
int maximumTableEntry(int32_t class1, int32_t class2);
// The sign class of a value read through abs (first) and negate: the maps
// the sign rules apply to the class of a modified source.
int32_t signClassThroughModifiers(int32_t sign, bool abs, bool negate);

// Add (17, 50).
bool simplifyAddNegatedSelf(ValueRecord* record);
bool simplifyAddZero(ValueRecord* record);
bool simplifyAddSelfToShift(ValueRecord* record);
bool simplifyAddNegatedSelfComponent(ValueRecord* record, int c);
bool simplifyAddZeroComponent(ValueRecord* record, int c);
bool simplifyAddSelfToShiftComponent(ValueRecord* record, int c);

// Multiply (18, 183) and multiply-add (19, 262).
bool cancelDoubleNegation(ValueRecord* record);
bool simplifyMultiplyByZero(ValueRecord* record);
bool simplifyFloatMultiplyByOne(ValueRecord* record);
bool foldMultiplyScaleIntoShift(ValueRecord* record);
bool simplifyMultiplyByZeroComponent(ValueRecord* record, int c);
bool simplifyMultiplyByOneComponent(ValueRecord* record, int c);
bool foldMultiplyScaleIntoShiftComponent(ValueRecord* record, int c);
bool simplifyMadByZero(ValueRecord* record);
bool simplifyMadZeroAddend(ValueRecord* record);
bool simplifyMadByOne(ValueRecord* record);
bool foldConstantProductOfMad(ValueRecord* record);
bool simplifyMadByZeroComponent(ValueRecord* record, int c);
bool simplifyMadZeroAddendComponent(ValueRecord* record, int c);
bool simplifyMadByOneComponent(ValueRecord* record, int c);

// Minimum (24) and maximum (22).
bool simplifyMaxBySignClasses(ValueRecord* record);
bool simplifyMinBySignClasses(ValueRecord* record);
bool simplifyMinMaxOfEqualOperands(ValueRecord* record);
bool simplifyMinMaxOfNegatedPair(ValueRecord* record, bool maximum);
bool simplifyMinMaxOfEqualOperandsComponent(ValueRecord* record, int c);
bool simplifyMaxOfNegatedPairComponent(ValueRecord* record, int c);
bool simplifyMinOfNegatedPairComponent(ValueRecord* record, int c);

// Dot products (27, 28).
bool selectComponentOfDot3(ValueRecord* record);
bool selectComponentOfDot4(ValueRecord* record);
bool foldDotScaleIntoShift(ValueRecord* record);
bool dropZeroWFromDot4(ValueRecord* record);

// Selects (35-37).
bool selectBySignClass(ValueRecord* record);
bool selectBySignClassComponent(ValueRecord* record, int c);
bool simplifySelectOfEqualAlternatives(ValueRecord* record);
bool simplifySelectOfNegatedAlternatives(ValueRecord* record);
bool simplifySelectOfEqualAlternativesComponent(ValueRecord* record, int c);

// Compares.
bool foldCompareByValueClasses(ValueRecord* record);
bool foldCompareOfEqualOperands(ValueRecord* record);
bool foldConstantCompareComponent(ValueRecord* record, int c);
bool foldCompareOfEqualOperandsComponent(ValueRecord* record, int c);

// If conditions (134, 135).
bool foldConditionBySignClass(ValueRecord* record);
bool foldBranchCompare(ValueRecord* record);
bool foldBranchCompareOfEqualOperands(ValueRecord* record);
bool canonicaliseBranchCompare(ValueRecord* record);
void setBranchConditionLiterals(ValueRecord* record, const uint32_t bits[4]);
void removeUntakenBranch(ValueRecord* record, uint32_t condition);

}  // namespace zel
