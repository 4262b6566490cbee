#include "compiler/backend/ListScheduler.h"

#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"

namespace zel {

// Placeholder bodies: results get fresh virtual registers at commit and
// nothing is bound.
void ListScheduler::onIssueBookkeeping(ScheduleNode*) {}
bool ListScheduler::isGroupRegisterFree(const ScheduleNode*) const { return true; }
void ListScheduler::assignCycleRegisters() {}
int32_t ListScheduler::findFreeRegister(int32_t, uint32_t) { return -1; }
int32_t ListScheduler::chooseFreeSinceRegister(uint32_t, int32_t, int32_t) { return -1; }
void ListScheduler::releaseWithFreeSince(ScheduleNode*) {}
void ListScheduler::revirtualise(ScheduleNode*) {}
void ListScheduler::revirtualiseLeftovers() {}
void ListScheduler::resetRegisterMap(const BitVector*) {}
void ListScheduler::occupy(ScheduleNode*, int32_t, uint32_t) {}
int32_t ListScheduler::handOutBeyondFile() { return registersHandedOut++; }
int32_t ListScheduler::freshVirtualRegister() { return ctx.virtualRegisterCounter++; }

}  // namespace zel
