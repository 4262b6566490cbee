#include "compiler/simplify/ValueFacts.h"

namespace zel {

// Stand-ins until the real definitions land.
int32_t negateSign(int32_t) { return 0; }
int32_t absSign(int32_t) { return 0; }
int32_t saturateSign(int32_t) { return 0; }
int32_t negateRange(int32_t) { return 0; }
int32_t absRange(int32_t) { return 0; }
int32_t saturateRange(int32_t) { return 0; }
bool isSignNegative(const ValueComponents&, int) { return false; }
bool isSignKnownNonNegative(const ValueComponents&, int) { return false; }
bool isRangeWithinUnit(const ValueComponents&, int) { return false; }
int32_t valueNumericKind(const IrInstruction&, int, int, IrContext&) { return 0; }
int32_t classifySign(uint32_t, const IrInstruction&, int, int, IrContext&) { return 0; }
int32_t classifyRange(uint32_t, const IrInstruction&, int, int, IrContext&) { return 0; }
void buildOpcodeFacts(ValueRecord*) {}
void propagateSignClass(ValueRecord*, int) {}
void propagateRangeClass(ValueRecord*, int, uint8_t*) {}
void copyValueNodeFacts(ValueRecord*, int, const ValueNode*) {}
void computeResultSignClasses(ValueRecord*) {}
void computeResultRangeClasses(ValueRecord*) {}
bool recordAddConstantFacts(ValueRecord*) { return false; }
bool recordMultiplyConstantFacts(ValueRecord*) { return false; }
bool isBranchFactSource(const IrInstruction&) { return false; }
void pushBranchFacts(ValueRecord*) {}
ValueRecord* makeFactRecord(IrInstruction*, uint32_t, int32_t, int32_t, IrContext&) {
    return nullptr;
}
bool sourceMatchesConstants(const IrInstruction&, int, uint32_t, const int32_t*, int) {
    return false;
}
int phiSourceForFact(ValueRecord*, const int32_t*, int, uint32_t) { return 0; }
int pushFactsThroughPhis(ValueRecord*, const int32_t*, int, uint32_t, Block*, IrContext&) {
    return 0;
}
void pushConditionFacts(IrInstruction*, int32_t, int32_t, int, Block*, int32_t, IrContext&) {}
void setCompareKind(IrInstruction&, int32_t) {}
void installValueFactHooks(ValueSimplifierHooks&) {}

}  // namespace zel
