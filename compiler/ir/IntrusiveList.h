// ListNode and IntrusiveList: the doubly linked lists that hold a block's
// instructions and a program's blocks.
//
// A list has two sentinel nodes: head {prev null, next first} and tail
// {prev last, next null}; it is empty when head.next is the tail. Members
// derive from ListNode, whose one virtual operation is its destructor;
// members made as pool objects are deleted with `delete`, which runs the
// destructor and offers the block back to the pool (ListNode's operator
// delete), so unlinkAndDelete and deleteAll work for every member kind.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compiler/ir/MemoryPool.h"

namespace zel {

class ListNode {
public:
    ListNode() = default;
    ListNode(const ListNode&) = delete;
    ListNode& operator=(const ListNode&) = delete;
    virtual ~ListNode() = default;

    // Pool objects: `new (pool) Node(...)` allocates a block with the pool
    // word; `delete node` gives it back through MemoryPool::freeObject.
    static void* operator new(std::size_t size, MemoryPool& pool) {
        return pool.allocObject(static_cast<std::uint32_t>(size));
    }
    static void operator delete(void* object, MemoryPool&) { MemoryPool::freeObject(object); }
    static void operator delete(void* object) { MemoryPool::freeObject(object); }

    // Links this node in front of position.
    void insertBefore(ListNode* position);
    // Links this node behind position.
    void insertAfter(ListNode* position);
    // Takes the node out of its list; its own links keep their values.
    void unlink();
    // Unlinks and deletes the node.
    void unlinkAndDelete();

    ListNode* prev = nullptr;
    ListNode* next = nullptr;
};

class IntrusiveList {
public:
    IntrusiveList() { init(); }
    IntrusiveList(const IntrusiveList&) = delete;
    IntrusiveList& operator=(const IntrusiveList&) = delete;

    void init();
    bool isEmpty() const { return head.next == &tail; }
    // Walks the list.
    std::uint32_t count() const;
    void pushBack(ListNode* node);
    void pushFront(ListNode* node);
    // Deletes every member (the next node is read before each delete), then
    // resets the list.
    void deleteAll();
    // Empty again; the nodes are not touched.
    void reset();

    // First and last member, or the tail / head sentinel when empty.
    ListNode* first() const { return head.next; }
    ListNode* last() const { return tail.prev; }
    const ListNode* end() const { return &tail; }
    const ListNode* rend() const { return &head; }

    ListNode head;
    ListNode tail;
};

}  // namespace zel
