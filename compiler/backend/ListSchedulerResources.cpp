#include "compiler/backend/ListScheduler.h"

namespace zel {

// Placeholder bodies: no index slot, window or LDS pairing is offered.
bool ListScheduler::assignIndexSlot(ScheduleNode*, bool) { return false; }
ScheduleNode* ListScheduler::indexSlotFallback() { return nullptr; }
void ListScheduler::reloadIndexUsers(ScheduleNode*) {}
void ListScheduler::completeSlots() {}
bool ListScheduler::constantWindowsFit(const ScheduleNode*) { return true; }
void ListScheduler::bindConstantWindow(ScheduleNode*) {}
void ListScheduler::placeInPastCycles(int32_t) {}
bool ListScheduler::pairLdsRead(ScheduleNode*) { return false; }
void ListScheduler::drainLdsQueue() {}
void ListScheduler::clearResourceSlots() {}

}  // namespace zel
