#include "compiler/simplify/WholeInstruction.h"

namespace zel {

// Stand-ins until the real definitions land.
bool resolveIndexedSourceOperands(ValueRecord*) { return false; }
IrInstruction* findEarlierComponentWrite(ValueRecord*, int, int) { return nullptr; }
bool simplifySourceSwizzles(ValueRecord*) { return false; }
int findComponentCarrying(const ValueRecord*, int, const bool*) { return 0; }
bool insertTemporaryCopyForSource(ValueRecord*) { return false; }
bool simplifyMove(ValueRecord*) { return false; }
bool moveConstantsIntoLiteralOperand(ValueRecord*) { return false; }
bool hasPlainSourcesForLiteralOperand(const IrInstruction&) { return false; }
bool simplifyConstantOperands(ValueRecord*) { return false; }
bool splitOffWComponent(ValueRecord*) { return false; }
bool expandDotProduct(ValueRecord*) { return false; }

}  // namespace zel
