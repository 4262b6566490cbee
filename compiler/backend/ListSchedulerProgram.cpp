#include "compiler/backend/ListScheduler.h"

namespace zel {

// Placeholder bodies until the program driver lands.
void ListScheduler::runProgram(IrProgram&) {}
void ListScheduler::prepareProgram() {}
void ListScheduler::computeFixedRegisterLiveness() {}
void ListScheduler::foldEntryAndExit() {}
void ListScheduler::markUsedRegisters() {}

void scheduleProgram(IrProgram&, IrContext&, TargetDescription&, const SchedulerSettings&) {}
bool isTargetRestrictedFetchOpcode(uint32_t) { return false; }
bool isPlacementRestricted(const IrInstruction&, const TargetDescription&) { return false; }
bool bitVectorContainsAll(const BitVector&, const BitVector&) { return true; }

}  // namespace zel
