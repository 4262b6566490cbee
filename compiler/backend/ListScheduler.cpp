#include "compiler/backend/ListScheduler.h"

#include "compiler/ir/IrContext.h"

namespace zel {

void NodeList::pushBack(ScheduleNode* node) { insertAfter(tail_, node); }

void NodeList::pushFront(ScheduleNode* node) { insertAfter(nullptr, node); }

void NodeList::insertAfter(ScheduleNode* position, ScheduleNode* node) {
    node->list = this;
    node->prev = position;
    node->next = position != nullptr ? position->next : head_;
    if (node->next != nullptr) {
        node->next->prev = node;
    } else {
        tail_ = node;
    }
    if (position != nullptr) {
        position->next = node;
    } else {
        head_ = node;
    }
    ++count_;
}

void NodeList::remove(ScheduleNode* node) {
    if (node->list != this) return;
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else {
        head_ = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    } else {
        tail_ = node->prev;
    }
    node->prev = node->next = nullptr;
    node->list = nullptr;
    --count_;
}

ScheduleNode* NodeList::popFront() {
    ScheduleNode* node = head_;
    if (node != nullptr) remove(node);
    return node;
}

void NodeList::clear() {
    while (head_ != nullptr) remove(head_);
}

void leaveList(ScheduleNode* node) {
    if (node->list != nullptr) node->list->remove(node);
}

ListScheduler::ListScheduler(IrContext& context, TargetDescription& targetDescription,
                             SchedulerSettings schedulerSettings)
    : ctx(context),
      target(targetDescription),
      settings(schedulerSettings),
      graph(context, nullptr, nullptr) {}

ListScheduler::~ListScheduler() = default;

// Placeholder bodies until the cycle loop lands.
void ListScheduler::scheduleBlock(Block&) {}
void ListScheduler::analyseBlock(int32_t) {}
bool ListScheduler::scheduleStep() { return true; }
ScheduleNode* ListScheduler::chooseNext(int32_t) { return nullptr; }
void ListScheduler::issueNode(ScheduleNode*) {}
void ListScheduler::issueDeadNode(ScheduleNode*) {}
int32_t ListScheduler::advanceCycle() { return 1; }
IrInstruction* ListScheduler::commitCycle() { return nullptr; }
void ListScheduler::makeReady(ScheduleNode*) {}
void ListScheduler::insertReady(ScheduleNode*) {}
bool ListScheduler::isIssuable(const ScheduleNode*) const { return true; }
void ListScheduler::releaseSuccessors(ScheduleNode*) {}
int32_t ListScheduler::comparePriority(const ScheduleNode*, const ScheduleNode*) const { return 0; }
int32_t ListScheduler::registerDelta(ScheduleNode*) { return 0; }
void ListScheduler::updateFetchPhase(int32_t, int32_t) {}
int32_t ListScheduler::fetchChainLength(const ScheduleNode*) const { return 1; }
void ListScheduler::deferOutputWrites() {}
void ListScheduler::packOutputWrites() {}
bool ListScheduler::isFetchClass(const IrInstruction&) const { return false; }
void ListScheduler::clearIssueGroup() {}
bool ListScheduler::isIssueGroupEmpty() const { return true; }
ScheduleNode* ListScheduler::createNodeForInstruction(IrInstruction*, const ScheduleNode*,
                                                      int32_t) {
    return nullptr;
}
DependenceEdge* ListScheduler::addDataEdge(ScheduleNode*, ScheduleNode*, int32_t, int32_t,
                                           uint32_t) {
    return nullptr;
}
void ListScheduler::removeEdge(DependenceEdge*) {}
void ListScheduler::moveEdgeSource(DependenceEdge*, ScheduleNode*) {}
void expandLookThroughSources(IrInstruction&, IrContext&) {}

}  // namespace zel
