// A union-find forest over an array of parents, indexed by small integers
// (instruction ids, interference-graph nodes).
#pragma once

#include <cstdint>

namespace zel {

// The root of `element`'s class; every element on the way is then pointed
// straight at the root. `parent[e] == e` marks a root.
inline int32_t unionFindRoot(int32_t element, int32_t* parent) {
    int32_t root = element;
    while (parent[root] != root) root = parent[root];
    while (parent[element] != root) {
        const int32_t next = parent[element];
        parent[element] = root;
        element = next;
    }
    return root;
}

inline void unionFindSetParent(int32_t newParent, int32_t element, int32_t* parent) {
    parent[element] = newParent;
}

}  // namespace zel
