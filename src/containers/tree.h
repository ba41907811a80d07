// Binary prefix tree: readers' side. Nodes are never freed, so a reader
// can always finish its walk; values are unlinked before a 1 ms grace period
// and freed after it. Child and value pointers are published with release
// stores once the node or record behind them is fully written.
#pragma once

#include <cstdint>

#include "quarx.h"
#include "runtime/atomics.h"

// Bit i of a key: bit 31 - (i mod 32) of word 1 + i / 32.
inline int tree_bit(const uint32_t *key, int i) {
    return (key[1 + (i >> 5)] >> (31 - (i & 31))) & 1;
}

// Longest-prefix match; key word 0 is the number of bits to examine.
inline void *tree_match(tree_head *tree, const void *key) {
    const uint32_t *k = static_cast<const uint32_t *>(key);
    void *res = ld_acq(tree->root.value);
    int n = static_cast<int>(k[0]);
    tree_node *node = &tree->root;
    for (int i = 0; i < n; i++) {
        node = tree_bit(k, i) ? ld_acq(node->one) : ld_acq(node->zero);
        if (node == nullptr) break;
        void *v = ld_acq(node->value);
        if (v != nullptr) res = v;
    }
    return res;
}

inline void *tree_match4(tree_head *tree, uint32_t addr) {
    uint32_t key[2] = {32, addr};
    return tree_match(tree, key);
}

inline void *tree_match6(tree_head *tree, const uint32_t *addr) {
    uint32_t key[5] = {128, addr[0], addr[1], addr[2], addr[3]};
    return tree_match(tree, key);
}
