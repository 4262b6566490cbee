#include "compiler/simplify/ResultReplacement.h"

namespace zel {

// Stand-ins until the real definitions land.
void captureDestinationState(DestinationState&, const IrInstruction&, IrInstruction* const*) {}
void restoreDestinationState(const DestinationState&, IrInstruction&, IrInstruction**, IrContext&) {
}
IrInstruction* replaceWithSourceMove(ValueRecord*, int) { return nullptr; }
IrInstruction* replaceWithComponentMove(ValueRecord*, int, int, int) { return nullptr; }
IrInstruction* replaceWithScaledSourceMove(ValueRecord*, int, int) { return nullptr; }
IrInstruction* replaceWithConstantNodeMove(ValueRecord*, ConstantNode*) { return nullptr; }
IrInstruction* replaceWithCopyOf(ValueRecord*, IrInstruction*, uint32_t, bool) { return nullptr; }
IrInstruction* replaceWithLiteralMove(ValueRecord*, const uint32_t*) { return nullptr; }
IrInstruction* replaceWithBinaryOperation(ValueRecord*, uint32_t, int, int) { return nullptr; }
IrInstruction* replaceWithAddOfDefinition(ValueRecord*, IrInstruction*, uint32_t, bool) {
    return nullptr;
}
void takeSource(ValueRecord*, int) {}
void makeWriteNothing(ValueRecord*) {}
void dropWrittenComponent(ValueRecord*, int) {}
IrInstruction* setFloatLiteralSource(int, const uint32_t*, IrInstruction&, IrContext&) {
    return nullptr;
}
IrInstruction* setIntegerLiteralSource(int, const uint32_t*, IrInstruction&, IrContext&) {
    return nullptr;
}
IrInstruction* bindSourceToDefinition(ValueRecord*, int, IrInstruction*, uint32_t, bool, bool) {
    return nullptr;
}
void ensureDefinitionRecord(IrInstruction*, IrContext&) {}
bool isRegisterBackedConstant(const ConstantNode&) { return false; }
ConstantNode* literalComponentNode(ValueRecord*, int) { return nullptr; }
IrInstruction* replaceWithKnownConstant(ValueRecord*, const uint32_t*) { return nullptr; }
IrInstruction* splitOffComponent(ValueRecord*, int) { return nullptr; }
IrInstruction* splitOffW(ValueRecord*) { return nullptr; }
IlRegister* freshTemporary(IrContext&) { return nullptr; }

}  // namespace zel
