#include "compiler/backend/ListScheduler.h"

namespace zel {

// Placeholder bodies: no rewrite applies.
ScheduleNode* ListScheduler::createCopyNode(IrInstruction*, uint32_t, int32_t,
                                            const ScheduleNode*) {
    return nullptr;
}
ScheduleNode* ListScheduler::splitOffCopy(ScheduleNode*) { return nullptr; }
ScheduleNode* ListScheduler::moveUsersToCopy(ScheduleNode*, uint32_t, int32_t) { return nullptr; }
ScheduleNode* ListScheduler::splitConstantRead(ScheduleNode*) { return nullptr; }
ScheduleNode* ListScheduler::materialisePseudoInstruction() { return nullptr; }
ScheduleNode* ListScheduler::splitForScalarUnit(ScheduleNode*, int32_t) { return nullptr; }
void ListScheduler::moveComponentToNode(ScheduleNode*, ScheduleNode*, int32_t) {}
ScheduleNode* ListScheduler::regroupNode(int32_t) { return nullptr; }
bool ListScheduler::hasFixedSibling(const ScheduleNode*, const ScheduleNode*) const {
    return false;
}
void ListScheduler::addShadowFetchEdge(ScheduleNode*, ScheduleNode*) {}
int32_t ListScheduler::findSameCycleVectorSource(const ScheduleNode*, int32_t*, int32_t*) const {
    return 0;
}
void ListScheduler::makePendingAgain(ScheduleNode* node) {
    if (node->pendingPredecessors == 0) leaveList(node);
    ++node->pendingPredecessors;
}

}  // namespace zel
