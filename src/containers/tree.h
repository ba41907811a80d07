// Binary prefix tree: readers' side. Values and nodes are unlinked, then
// freed after a 1 ms grace period once the reader sections open at the
// unlink have ended: a node goes when no value is left below it, so a
// reader (always inside a section) can finish its walk. Child and value
// pointers are published with release stores once the node or record
// behind them is fully written; a value is never changed once published
// (a replacement is a new record).
//
// Lookups of the data path do not walk the tree bit by bit: beside every
// tree the writer keeps a multibit trie (containers/lpm.h) that answers the
// same longest match in one step per 6 bits and points at the same value
// records. It hangs off the tree's first node, the root's zero child, which
// is allocated as part of a tree_anchor: that node never moves or goes away
// while the tree lives.
#pragma once

#include <cstdint>

#include "containers/lpm.h"
#include "quarx.h"
#include "runtime/atomics.h"

struct tree_anchor {
    tree_node node;   // the root's zero child; must stay first
    lpm_fib fib;
};

// Bit i of a key: bit 31 - (i mod 32) of word 1 + i / 32.
inline int tree_bit(const uint32_t *key, int i) {
    return (key[1 + (i >> 5)] >> (31 - (i & 31))) & 1;
}

// The trie of a tree, or null while the tree holds no prefix longer than
// 0 (the root has no children until the first such add). The trie serves a
// lookup of n bits only when no stored prefix is longer than n.
inline lpm_fib *tree_fib(tree_head *tree, int n) {
    tree_node *z = ld_acq(tree->root.zero);
    if (z == nullptr) return nullptr;
    lpm_fib *f = &reinterpret_cast<tree_anchor *>(z)->fib;
    if (ld_rlx(f->usable) == 0 || ld_acq(f->maxLen) > n) return nullptr;
    return f;
}

// The walk itself: at most one pointer step per key bit.
inline void *tree_walkMatch(tree_head *tree, const uint32_t *k) {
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

// Longest-prefix match; key word 0 is the number of bits to examine.
inline void *tree_match(tree_head *tree, const void *key) {
    const uint32_t *k = static_cast<const uint32_t *>(key);
    int n = static_cast<int>(k[0]);
    if (n > 0 && n <= 128) {
        if (lpm_fib *f = tree_fib(tree, n)) {
            // Only the words the key has are read; the rest are zero.
            unsigned __int128 a = 0;
            for (int w = 0; w < 4; w++) a = (a << 32) | (32 * w < n ? k[1 + w] : 0u);
            return lpm_find(f, a, ld_acq(tree->root.value));
        }
    }
    return tree_walkMatch(tree, k);
}

inline void *tree_match4(tree_head *tree, uint32_t addr) {
    if (lpm_fib *f = tree_fib(tree, 32))
        return lpm_find(f, static_cast<uint64_t>(addr) << 32, ld_acq(tree->root.value));
    uint32_t key[2] = {32, addr};
    return tree_walkMatch(tree, key);
}

inline void *tree_match6(tree_head *tree, const uint32_t *addr) {
    if (lpm_fib *f = tree_fib(tree, 128)) {
        unsigned __int128 a = (static_cast<unsigned __int128>((static_cast<uint64_t>(addr[0]) << 32) | addr[1]) << 64) |
                              ((static_cast<uint64_t>(addr[2]) << 32) | addr[3]);
        return lpm_find(f, a, ld_acq(tree->root.value));
    }
    uint32_t key[5] = {128, addr[0], addr[1], addr[2], addr[3]};
    return tree_walkMatch(tree, key);
}

// Memory of all trees, for the benchmarks.
struct tree_memory {
    long nodes;        // tree nodes in use now
    long nodeBytes;    // bytes behind them
    long values;       // value records stored now
    long valueBytes;
    long trieBytes;    // blocks of the lookup tries
};
tree_memory tree_usage();
