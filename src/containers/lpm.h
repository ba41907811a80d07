// The route lookup of the data path: a multibit trie derived from a prefix
// tree, kept by the command thread beside the tree on every tree_add and
// tree_del. It answers exactly what the bit-by-bit walk of the tree
// answers, and it points at the tree's own value records, so counters stay
// in them.
//
// Levels of 6 key bits. A node is two pointers to immutable blocks. Its
// value block holds, for the 64 slots of its 6 bits, the longest prefix
// whose length ends inside those bits (lengths depth + 1 to depth + 6),
// stored as runs of equal slots: bit s of `bits` is set where a run
// starts, so the value of slot s is v[popcount(bits & ones up to s) - 1].
// Its kid block holds the nodes one level down, in slot order, for the
// slots that have a prefix longer than depth + 6 below them; the value
// block repeats that set as a hint, so that a lookup that ends in a node
// never loads its kid block. No value is pushed down into the levels
// below: a lookup keeps the best value met on its way, as the tree walk
// does, so a short prefix changes one value block only.
//
// A tree with many prefixes gets a direct first level instead of the top
// three: 2^18 entries indexed by the first 18 key bits, each with the best
// prefix of up to 18 bits (pushed down into every entry it covers) and the
// node at depth 18. A typical /24 is then found in two dependent loads.
// A full table of IPv4 width gets 2^24 entries instead, each either the best
// prefix of up to 24 bits or (low bit set) an extension holding that best
// and the node at depth 24: a lookup of a /24 or shorter is one load.
//
// Publication: the writer builds a new block completely, then stores its
// address into the node with a release store; a reader loads the node's
// pointers with acquire loads and sees each block either old or new. A new
// kid is linked in its kid block before the value block's hint shows it; a
// removed kid leaves the hint before it leaves the kid block, and the kid
// block's own bits decide, so a hint that runs ahead is harmless. Replaced
// blocks are freed after a grace period (retire.h).
#pragma once

#include <cstdint>

#include "runtime/atomics.h"

struct lpm_vals {
    uint64_t bits;   // run starts; bit 0 always set
    uint64_t kids;   // slots that have a node below (hint)
    void *v[];       // one value (or null) per run
};

struct lpm_node;

struct lpm_kids {
    uint64_t bits;   // slots that have a node below
    lpm_node *n();   // popcount(bits) nodes, in slot order
};

struct lpm_node {
    lpm_kids *kids;
    lpm_vals *vals;
};

inline lpm_node *lpm_kids::n() { return reinterpret_cast<lpm_node *>(this + 1); }

const int kLpmTopBits = 18;
const int kLpmDirBits = 24;

struct lpm_top {
    void *val;       // best prefix of 1 to 18 bits covering the entry
    lpm_node node;   // depth 18
};

// A direct entry of 24 bits with prefixes longer than 24 bits below it.
struct lpm_ext {
    void *val;       // best prefix of 1 to 24 bits covering the entry
    lpm_node node;   // depth 24
};

struct lpm_fib {
    lpm_node root;   // depth 0: prefix lengths 1 to 6 (while top is null)
    lpm_top *top;    // the direct first level, once the tree is large
    uintptr_t *dir;  // the 24-bit one, once it holds a full table
    // Longest prefix length ever stored: a lookup of n bits may use the
    // trie only when no stored prefix is longer than n (a longer one must
    // not match a shorter key). Raised before such a prefix is linked.
    int32_t maxLen;
    int32_t usable;  // 0: the trie is not kept; lookups walk the tree
    long prefixes;   // writer only: prefixes of 1 to 128 bits stored
};

// The node count instruction of the machine even when the code is built
// for the baseline instruction set (the writer keeps no trie on a CPU that
// lacks it, lpm_init).
inline int lpm_popc(uint64_t x) {
#if defined(__POPCNT__) || !defined(__x86_64__)
    return __builtin_popcountll(x);
#else
    uint64_t r;
    __asm__("popcntq %1, %0" : "=r"(r) : "rm"(x) : "cc");
    return static_cast<int>(r);
#endif
}

// The 6 key bits at depth d of a key held left-aligned in K (bits past the
// key's end read as 0: the last node of a tree whose prefixes end there
// holds the same value in every slot those bits select).
template <class K>
inline unsigned lpm_slot(K key, int d) {
    return static_cast<unsigned>((key << d) >> (8 * sizeof(K) - 6));
}

// Longest match of a left-aligned key (K: 64-bit for up to 64 key bits,
// 128-bit beyond), or dflt when no stored prefix covers it.
template <class K>
inline void *lpm_find(lpm_fib *f, K key, void *dflt) {
    constexpr int kBits = 8 * sizeof(K);
    void *best = dflt;
    lpm_node *n = &f->root;
    int d = 0;
    lpm_top *top;
    if (uintptr_t *dir = ld_acq(f->dir)) {
        uintptr_t e = ld_acq(dir[static_cast<uint64_t>(key >> (kBits - kLpmDirBits))]);
        if ((e & 1) == 0) return e != 0 ? reinterpret_cast<void *>(e) : dflt;
        lpm_ext *x = reinterpret_cast<lpm_ext *>(e - 1);
        void *v = ld_acq(x->val);
        if (v != nullptr) best = v;
        n = &x->node;
        d = kLpmDirBits;
    } else if ((top = ld_acq(f->top)) != nullptr) {
        lpm_top *e = top + static_cast<uint64_t>(key >> (kBits - kLpmTopBits));
        void *x = ld_acq(e->val);
        if (x != nullptr) best = x;
        n = &e->node;
        d = kLpmTopBits;
    }
    for (; d < kBits; d += 6) {
        unsigned s = lpm_slot(key, d);
        uint64_t upto = (2ull << s) - 1;   // slots 0 to s (all 64 when s is 63)
        lpm_vals *vb = ld_acq(n->vals);
        // A block of more than a few runs spans two cache lines: fetch the
        // second while the first one's bits are still on their way.
        __builtin_prefetch(reinterpret_cast<char *>(vb) + 64);
        void *x = vb->v[lpm_popc(vb->bits & upto) - 1];
        if (x != nullptr) best = x;
        if (((vb->kids >> s) & 1) == 0) break;
        lpm_kids *kb = ld_acq(n->kids);
        uint64_t kbits = kb->bits;
        if (((kbits >> s) & 1) == 0) break;
        n = kb->n() + (lpm_popc(kbits & upto) - 1);
    }
    return best;
}

// Writer side (command thread), lpm.cpp.
void lpm_init(lpm_fib *f);
// Bring the trie up to date after the tree's value at the prefix key
// (length word, then address words) was linked (added) or unlinked.
struct tree_head;
void lpm_update(lpm_fib *f, tree_head *tree, const uint32_t *key, bool added);

// Memory of every trie, for the benchmarks: bytes in blocks now.
long lpm_bytes();
