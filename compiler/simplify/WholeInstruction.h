// Whole-instruction simplifications around the simplifier's step.
//
// Value numbering runs, for every instruction it visits, a fixed frame of
// transforms around simplifyInstruction: constant relative indices and
// reads of indexed or memory writes are resolved, swizzles canonicalised,
// memory data sources copied, moves simplified, constant source components
// served from literals (where the target allows) and constant sources
// turned into constant-pool registers and modifiers. Dot-product expansion
// and the splitting of w run before the record's key is built. Each answers
// true when it changed the instruction.
//
// Requires: a value-numbering run. Changes: the record's instruction and
// the instructions inserted around it.
#pragma once

#include <cstdint>

namespace zel {

class IrInstruction;
struct IrContext;
struct ValueRecord;

bool resolveIndexedSourceOperands(ValueRecord* record);
IrInstruction* findEarlierComponentWrite(ValueRecord* record, int n, int c);
bool simplifySourceSwizzles(ValueRecord* record);
int findComponentCarrying(const ValueRecord* record, int n, const bool positions[4]);
bool insertTemporaryCopyForSource(ValueRecord* record);
bool simplifyMove(ValueRecord* record);
bool moveConstantsIntoLiteralOperand(ValueRecord* record);
bool hasPlainSourcesForLiteralOperand(const IrInstruction& instruction);
bool simplifyConstantOperands(ValueRecord* record);
bool splitOffWComponent(ValueRecord* record);
bool expandDotProduct(ValueRecord* record);

}  // namespace zel
