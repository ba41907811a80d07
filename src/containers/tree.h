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
// same longest match from a direct first level of 8, 16 or 24 bits, then in
// steps of 8 bits (4 bits below depth 40), and points at the same value
// records. It hangs off the tree's first node, the root's zero child, which
// is allocated as part of a tree_anchor: that node never moves or goes away
// while the tree lives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/atomics.h"
#include "containers/lpm.h"
#include "quarx.h"
#include "runtime/counters.h"

struct tree_anchor {
    tree_node node;  // the root's zero child; must stay first
    lpm_fib fib;
};

// Bit i of a key: bit 31 - (i mod 32) of word 1 + i / 32.
inline int tree_bit(const uint32_t *key, int i) { return (key[1 + (i >> 5)] >> (31 - (i & 31))) & 1; }

// The trie of a tree, or null while the tree holds no prefix longer than
// 0 (the root has no children until the first such add). The trie serves a
// lookup of n bits only when no stored prefix is longer than n.
inline lpm_fib *tree_fib(tree_head *tree, int n) {
    tree_node *z = ld_acq(tree->root.zero);
    if (z == nullptr) return nullptr;
    lpm_fib *f = &reinterpret_cast<tree_anchor *>(z)->fib;
    // Past 128 bits only a trie that was given up has prefixes; the
    // lookup itself sees that in the trie's top word.
    if (n < 128 && ld_acq(f->maxLen) > n) return nullptr;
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
            uint32_t idx;
            if (lpm_lookup(f, a, &idx)) return idx != 0 ? lpm_value(f, idx) : ld_acq(tree->root.value);
        }
    }
    return tree_walkMatch(tree, k);
}

inline void *tree_match4(tree_head *tree, uint32_t addr) {
    // The trie checks itself whether it may answer a 32-bit key.
    uint32_t idx;
    lpm_fib *f = tree_fib(tree, 128);
    if (f != nullptr && lpm_lookup(f, addr, &idx)) [[likely]]
        return idx != 0 ? lpm_value(f, idx) : ld_acq(tree->root.value);
    // Out of line: the walk must not keep the trie's lookup from being
    // inlined where it is called.
    return [](tree_head * t, uint32_t a) __attribute__((noinline, cold)) {
        uint32_t key[2] = {32, a};
        return tree_walkMatch(t, key);
    }
    (tree, addr);
}

inline void *tree_match6(tree_head *tree, const uint32_t *addr) {
    unsigned __int128 a = (static_cast<unsigned __int128>((static_cast<uint64_t>(addr[0]) << 32) | addr[1]) << 64) |
                          ((static_cast<uint64_t>(addr[2]) << 32) | addr[3]);
    uint32_t idx;
    lpm_fib *f = tree_fib(tree, 128);
    if (f != nullptr && lpm_lookup(f, a, &idx)) [[likely]]
        return idx != 0 ? lpm_value(f, idx) : ld_acq(tree->root.value);
    return [](tree_head * t, const uint32_t *w) __attribute__((noinline, cold)) {
        uint32_t key[5] = {128, w[0], w[1], w[2], w[3]};
        return tree_walkMatch(t, key);
    }
    (tree, addr);
}

// What the packet path needs of a route, the longest match of a
// destination: its action and next hop, and where to count it. Taken from
// the trie's hot entry, so that the route record itself is read only when
// the packet needs more of it (tree_record).
struct tree_route {
    void *rec;   // the record; null until tree_record reads it
    lpm_fib *f;  // with idx, where the record is found
    uint32_t idx;
    uint32_t slot;  // counter slot of the pair (0: count in the record)
    int32_t cmd;
    int32_t nexthop;
};

// The record of a route found through the trie.
inline void *tree_record(tree_route *r) {
    if (r->rec == nullptr) r->rec = lpm_value(r->f, r->idx);
    return r->rec;
}

// A route from its record (the default route, or a walk of the tree).
// Inline even on those rare ways: a call would take the caller's route
// out of its registers on every way.
template <class R>
[[gnu::always_inline]] inline bool tree_routeOf(R *rec, tree_route *r) {
    if (rec == nullptr) return false;
    r->rec = rec;
    r->f = nullptr;
    r->idx = 0;
    r->slot = 0;
    r->cmd = ld_rlx(rec->cmd);
    r->nexthop = ld_rlx(rec->nexthop);
    return true;
}

// The trie's answer for a key left-aligned in K, or the tree's (walk is
// the out-of-line walk for the key); false when no route covers the key.
template <class R, class K, class W>
[[gnu::always_inline]] inline bool tree_routeMatch(tree_head *tree, K key, tree_route *r, W walk) {
    uint32_t idx;
    lpm_fib *f = tree_fib(tree, 128);
    if (f != nullptr && lpm_lookup(f, key, &idx)) [[likely]] {
        if (idx == 0) return tree_routeOf(static_cast<R *>(ld_acq(tree->root.value)), r);
        const lpm_hot *h = lpm_hotOf(f, idx);
        r->rec = nullptr;
        r->f = f;
        r->idx = idx;
        if (__builtin_expect(ld_rlx(h->known) == 0, 0)) return tree_routeOf(static_cast<R *>(tree_record(r)), r);
        r->slot = ld_rlx(h->slot);
        r->cmd = ld_rlx(h->cmd);
        r->nexthop = ld_rlx(h->nexthop);
        return true;
    }
    return tree_routeOf(static_cast<R *>(walk(tree, key)), r);
}

template <class R>
[[gnu::always_inline]] inline bool tree_route4(tree_head *tree, uint32_t addr, tree_route *r) {
    return tree_routeMatch<R>(
        tree, addr, r, [](tree_head * t, uint32_t a) __attribute__((noinline, cold)) {
            uint32_t key[2] = {32, a};
            return tree_walkMatch(t, key);
        });
}

template <class R>
[[gnu::always_inline]] inline bool tree_route6(tree_head *tree, const uint32_t *addr, tree_route *r) {
    unsigned __int128 a = (static_cast<unsigned __int128>((static_cast<uint64_t>(addr[0]) << 32) | addr[1]) << 64) |
                          ((static_cast<uint64_t>(addr[2]) << 32) | addr[3]);
    return tree_routeMatch<R>(
        tree, a, r, [](tree_head * t, unsigned __int128 k) __attribute__((noinline, cold)) {
            uint32_t key[5] = {128, (uint32_t)(k >> 96), (uint32_t)(k >> 64), (uint32_t)(k >> 32), (uint32_t)k};
            return tree_walkMatch(t, key);
        });
}

// Counts a packet of len bytes on the route: in its slot when the trie
// gave one, else in the record (which the counter code finds its own way).
template <class R>
[[gnu::always_inline]] inline void tree_count(tree_route *r, int64_t len) {
    int64_t *s = self.slots;
    if (__builtin_expect(r->slot != 0 && s != nullptr, 1)) {
        int64_t *base = s + (long)r->slot * counters::kSlotWords;
        own_add(base[counters::word_of(offsetof(R, packets))], 1);
        own_add(base[counters::word_of(offsetof(R, bytes))], len);
        return;
    }
    R *rec = static_cast<R *>(tree_record(r));
    cnt_pair(rec, rec->packets, rec->bytes, len);
}

// Memory of all trees, for the benchmarks.
struct tree_memory {
    long nodes;      // tree nodes in use now
    long nodeBytes;  // bytes behind them
    long values;     // value records stored now
    long valueBytes;
    long trieBytes;  // blocks of the lookup tries
};
tree_memory tree_usage();
