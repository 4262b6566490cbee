#include "compiler/simplify/ValueQueries.h"
#include "compiler/opt/ValueRecord.h"

namespace zel {

// Stand-ins until the real definitions land.
int32_t constantId(const ValueRecord&, uint32_t) { return 0; }
uint32_t constantBitsOf(const ValueRecord&, int32_t) { return 0x7FFFFFFEu; }
bool isScalarUnitOpcode(const ValueRecord&) { return false; }
bool isReductionOpcode(const ValueRecord&) { return false; }
bool isLightingOpcodeFamily(uint32_t) { return false; }
int scalarReadPosition(int) { return 0; }
bool isWrittenComponent(const ValueRecord&, int) { return false; }
bool isPlainlyWrittenComponent(const ValueRecord&, int) { return false; }
int32_t sourceValueId(const ValueRecord&, int, int) { return 0; }
bool allWrittenComponentsCarry(const ValueRecord&, int32_t, int) { return false; }
bool allWrittenComponentsCarryBits(const ValueRecord&, uint32_t, int) { return false; }
bool allWrittenComponentsCarryZero(const ValueRecord&, int) { return false; }
bool operandsAgreeOnWrittenComponents(const ValueRecord&, int, int) { return false; }
uint32_t uniformSourceConstant(const ValueRecord&, int) { return 0x7FFFFFFEu; }
uint32_t scalarSourceConstant(const ValueRecord&, int) { return 0x7FFFFFFEu; }
uint32_t reductionSourceConstant(const ValueRecord&, int) { return 0x7FFFFFFEu; }
uint32_t lightingSourceConstant(const ValueRecord&, int) { return 0x7FFFFFFEu; }
bool sourceComponentsAreConstant(const ValueRecord&, int, const bool*) { return false; }
bool sameComponentValue(const ValueRecord&, int, int, int) { return false; }
bool sameValuesInWrittenComponents(const ValueRecord&, int, int) { return false; }
bool allSourcesEqualInComponent(const ValueRecord&, int) { return false; }
bool isSourceUniformOverUsedComponents(const ValueRecord&, int) { return false; }
bool sameKnownValue(int32_t, int32_t) { return false; }
bool sourceNegated(const ValueRecord&, int) { return false; }
bool sourceAbsolute(const ValueRecord&, int) { return false; }
bool areEqualSources(const ValueRecord&, int, int) { return false; }
bool areNegatedPair(const ValueRecord&, int, int) { return false; }
bool areEqualSourcesIn(const ValueRecord&, int, int, int) { return false; }
bool areNegatedPairIn(const ValueRecord&, int, int, int) { return false; }
bool componentSourcesConstant(const ValueRecord&, int) { return false; }
bool scalarSourcesConstant(const ValueRecord&) { return false; }
bool reductionSourcesConstant(const ValueRecord&) { return false; }
bool isLightingComponentEvaluable(const ValueRecord&, int) { return false; }
uint32_t evaluateComponentConstant(const ValueRecord&, int, bool*) { return 0x7FFFFFFEu; }
uint32_t evaluateScalarConstant(const ValueRecord&, bool*) { return 0x7FFFFFFEu; }
uint32_t evaluateReductionConstant(const ValueRecord&, bool*) { return 0x7FFFFFFEu; }
uint32_t evaluateLightingComponent(const ValueRecord&, int) { return 0x7FFFFFFEu; }

}  // namespace zel
