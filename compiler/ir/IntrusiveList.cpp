// ListNode and IntrusiveList link operations.
#include "compiler/ir/IntrusiveList.h"

namespace zel {

// The node must be out of any list: its old links are overwritten without telling its former
// neighbours.
void ListNode::insertBefore(ListNode* position) {
    prev = position->prev;
    if (prev) prev->next = this;
    next = position;
    position->prev = this;
}

void ListNode::insertAfter(ListNode* position) {
    next = position->next;
    if (next) next->prev = this;
    prev = position;
    position->next = this;
}

void ListNode::unlink() {
    // A second unlink would write through the stale links to the old neighbours, dropping whatever
    // was linked between them since.
    if (prev) prev->next = next;
    if (next) next->prev = prev;
}

void ListNode::unlinkAndDelete() {
    unlink();
    delete this;
}

void IntrusiveList::init() {
    head.prev = nullptr;
    head.next = &tail;
    tail.prev = &head;
    tail.next = nullptr;
}

std::uint32_t IntrusiveList::count() const {
    std::uint32_t n = 0;
    for (const ListNode* node = head.next; node && node != &tail; node = node->next) ++n;
    return n;
}

void IntrusiveList::pushBack(ListNode* node) { node->insertBefore(&tail); }

void IntrusiveList::pushFront(ListNode* node) { node->insertAfter(&head); }

void IntrusiveList::deleteAll() {
    ListNode* node = head.next;
    while (node && node != &tail) {
        ListNode* following = node->next;
        delete node;
        node = following;
    }
    // Until this runs, head and tail still hold the addresses of deleted nodes.
    reset();
}

// Writes only the two inward links; head.prev and tail.next keep the nulls from init.
void IntrusiveList::reset() {
    head.next = &tail;
    tail.prev = &head;
}

}  // namespace zel
