// The compiled form of a rule list: what a list step consults instead of
// walking the rules one by one, with the same answer (the first matching
// rule in seq order) and the same counter updates.
//
// The command thread compiles a list after each change into decision
// trees over key bits. A node looks at a few neighbouring bits of one key
// word and goes on at the child of their value; a rule goes to every child
// its masked bits agree with (a rule without a bit there, a wildcard, to
// both sides of it). A leaf holds, in seq order, every rule that can match
// a packet reaching it, cut after the first rule that matches all of them.
// Bits are cut rather than value ranges because masks need not be
// prefixes: every rule, whatever its masks, fits the same tree. Rules fall
// into up to four trees by whether they constrain the source and the
// destination address: in one tree, the rules that leave an address open
// were copied down every branch of the rules that fix it (at 10k
// firewall-like rules, five times the leaf entries, and leaves so long
// that a packet cost 70 times as much). The trees are tried in the order
// of their first rule, and one whose first rule comes after the match
// found so far is skipped.
//
// A tree is rebuilt from scratch; between rebuilds each change publishes a
// new small header beside the same tree, naming the rules added since the
// build (tried linearly, in seq order) and the tree's rules gone since
// (skipped where found), so that a change costs little. Controllers change
// lists in bursts (a whole list loaded rule by rule): the tree is rebuilt
// once the burst of commands ends (cmd_later), and inside a burst only when
// the header's tail passes a bound, so that loading n rules costs n table
// changes and a few rebuilds rather than a rebuild every few rules, while a
// packet never tries more than that bound of rules beside the tree. The
// header is published in the note of the rule table index it was made
// from; a reader that finds an index without one (a change the command
// thread has not compiled yet) walks the list as before. A list too short
// to gain from a tree has no compiled form at all, nor has a longer one
// inside a burst until it passes the tail's bound: it is walked.
//
// A reader finds the header in the note of the list's current index
// (table_index::note), one load beyond the index; the command thread keeps
// its own books (the current tree, the header to retire) in a global exact
// table keyed by the address of the list's table_head. Only lists changed
// through the list commands (acl_store, acl_init) have a compiled form
// kept in step. An index that a change through the table functions
// directly put in place has no note, so such a list is walked rule by rule
// until a list command compiles it again; nothing in the library does
// that, and a host must not.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/atomics.h"
#include "containers/table.h"
#include "routing/ipfam.h"

// Key words of a family's rules, in the order the matcher compares them:
// protocol, source port, destination port, tos, flow, sgt, source address
// words, destination address words.
template <class E>
inline constexpr int cls_words = 6 + 2 * ipFam<E>::addrWords;

// Key words rounded up to whole 16-byte vectors (the rest zero, in keys
// and rules alike, so they always agree).
template <int W>
inline constexpr int cls_padded = (W + 3) & ~3;

// One rule as the tree sees it.
template <int W>
struct alignas(16) clsRule {
    uint32_t val[cls_padded<W>];
    uint32_t mask[cls_padded<W>];
};

// An inner node looks at the bits `mask` of key word `word` after a shift
// right by `shift`, and goes on at node arg plus their value; a leaf lists
// its rules from position arg of the leaf array, ending at kClsEnd. Eight
// bytes, so that a step scales the child's number into its address for
// free: a node looks at 6 bits at most, whose mask fits a byte.
struct clsNode {
    uint32_t arg;
    uint8_t word;
    uint8_t shift;
    uint8_t leaf;
    uint8_t mask;
};
static_assert(sizeof(clsNode) == 8, "a node's address is its number times 8");

inline constexpr uint32_t kClsEnd = 0xffffffffu;
inline constexpr int kClsParts = 4;

// A rule of the tree by its rank: the record, its seq, and whether it ends
// some leaf (the rules after it there were left out, so the tree cannot
// simply skip it once it is gone).
struct clsBase {
    void *rec;
    int32_t seq;
    int32_t cuts;
};

struct clsPart {
    uint32_t root;
    uint32_t first;  // rank of the tree's first rule
};

template <int W>
struct clsTree {
    int32_t parts;
    int32_t ranks;            // records of the index it was built from
    clsPart part[kClsParts];  // ascending first
    const clsNode *nodes;
    const uint32_t *leaves;       // ranks
    const clsRule<W> *rules;      // by rank
    const clsBase *base;          // by rank
    long bytes;                   // the allocation, for the figures
    long nodeCount, leafEntries;  // the same
};

// A rule added since the tree was built.
template <int W>
struct clsAdded {
    clsRule<W> rule;
    void *rec;
    int32_t seq;
};

template <int W>
struct clsHdr {
    void *src;  // the table_index described
    const clsTree<W> *tree;
    int32_t added, gone;
    const clsAdded<W> *add;  // ascending seq
    const uint32_t *dead;    // ranks of the tree's rules gone, ascending
};

// Registry record (command thread only): the list's address as two words,
// the header published in the current index's note, the current tree, and
// whether the list waits for the end of the burst to be compiled.
struct clsReg {
    int32_t key[2];
    void *hdr;
    void *tree;
    int32_t words;
    int32_t pending;
};

extern table_head clsReg_table;

typedef uint32_t clsVec __attribute__((vector_size(16)));

// The key as whole vectors, loaded once for every rule it meets.
template <int W>
struct clsKey {
    clsVec v[cls_padded<W> / 4];
};

// The rule's words are read straight from its (16-aligned) record as
// operands; all of them equal makes every byte of the compare all ones.
template <int W>
[[gnu::always_inline]] inline bool cls_hit(const clsRule<W> &r, const clsKey<W> &k) {
    const clsVec *m = reinterpret_cast<const clsVec *>(r.mask), *v = reinterpret_cast<const clsVec *>(r.val);
    clsVec d = (k.v[0] & m[0]) ^ v[0];
#pragma GCC unroll 4
    for (int i = 1; i < cls_padded<W> / 4; i++) d |= (k.v[i] & m[i]) ^ v[i];
#if defined(__SSE2__)
    typedef char v16c __attribute__((vector_size(16)));
    return __builtin_ia32_pmovmskb128((v16c)(d == 0)) == 0xffff;
#else
    uint64_t lo, hi;
    memcpy(&lo, &d, 8);
    memcpy(&hi, reinterpret_cast<char *>(&d) + 8, 8);
    return (lo | hi) == 0;
#endif
}

template <class E>
[[gnu::always_inline]] inline void cls_key(const E &e, uint32_t *k) {
    k[0] = (uint32_t)e.proto;
    k[1] = (uint32_t)e.srcPort;
    k[2] = (uint32_t)e.dstPort;
    k[3] = (uint32_t)e.tos;
    k[4] = (uint32_t)e.flow;
    k[5] = (uint32_t)e.sgt;
    if constexpr (std::is_array_v<decltype(e.srcAddr)>) {
        for (int i = 0; i < 4; i++) {
            k[6 + i] = e.srcAddr[i];
            k[10 + i] = e.dstAddr[i];
        }
    } else {
        k[6] = e.srcAddr;
        k[7] = e.dstAddr;
    }
}

// The compiled answer for a list whose current index the caller loaded,
// when it has one: *ok is set and the first matching record (or null) is
// returned, uncounted. Otherwise *ok stays false and the caller walks.
template <class E>
[[gnu::always_inline]] inline E *cls_first(table_index *x, const E &key, bool *ok) {
    constexpr int W = cls_words<E>;
    // The note is stored once the header is complete (release).
    auto *h = static_cast<const clsHdr<W> *>(ld_acq(x->note));
    if (h == nullptr) return nullptr;
    *ok = true;
    alignas(16) uint32_t k[cls_padded<W>] = {};
    cls_key(key, k);
    clsKey<W> kv;
    memcpy(&kv, k, sizeof kv);
    // Nothing here is written while the lookup runs: every array once.
    const clsTree<W> *t = h->tree;
    const clsNode *nodes = t->nodes;
    const uint32_t *leaves = t->leaves;
    const clsRule<W> *rules = t->rules;
    const int parts = t->parts, gone = h->gone;
    uint32_t best = kClsEnd;
    for (int p = 0; p < parts && t->part[p].first < best; p++) {
        const clsNode *nd = nodes + t->part[p].root;
        while (!nd->leaf) nd = nodes + nd->arg + ((k[nd->word] >> nd->shift) & nd->mask);
        // Ranks ascend and kClsEnd ends the leaf: nothing at or after the
        // best so far is looked at.
        for (const uint32_t *l = leaves + nd->arg; *l < best; l++) {
            if (!cls_hit(rules[*l], kv)) continue;
            bool dead = false;
            for (int d = 0; d < gone; d++) dead |= h->dead[d] == *l;
            if (dead) continue;
            best = *l;
            break;
        }
    }
    void *rec = nullptr;
    int32_t seq = 0;
    if (best != kClsEnd) {
        rec = t->base[best].rec;
        seq = t->base[best].seq;
    }
    for (int i = 0; i < h->added; i++) {
        const clsAdded<W> &n = h->add[i];
        if (rec != nullptr && n.seq >= seq) break;
        if (cls_hit(n.rule, kv)) {
            rec = n.rec;
            break;
        }
    }
    return static_cast<E *>(rec);
}

// Rules added and tree rules gone a header may carry beside its tree
// before a change rebuilds it, inside a burst of commands too (and rules a
// list without a tree may have before it is compiled). Each costs a packet
// that the tree does not answer first about one rule compare (0.75 ns; a
// tail of 1024, 0.8 us a lookup against 20 ns for the tree alone and 16 us
// for a walk of 11k rules), and each rebuild inside a burst costs the
// command thread a build of the whole list (0.7 us a rule): loading 10k
// rules one command each took 0.15 s with a bound of 256, 0.087 s with
// 512, 0.060 s with 1024 and 0.050 s with 2048, against 0.03 s for the
// table changes alone.
inline constexpr int kClsTail = 1024;

// A burst that leaves at most this many rules beside a tree (a controller
// that changes one rule now and then) keeps them there: a lookup tries a
// few rules more, and a change costs the command thread a copy of the
// header instead of a rebuild of the whole list (7 ms at 10k rules). The
// burst after the one that passes it rebuilds.
inline constexpr int kClsIdleTail = 8;

// Command thread only. The rule of seq in tab was added, replaced or
// deleted through the list commands, and before is the index tab had until
// then: the compiled form is brought in step with a header, the tree
// rebuilt only when the change cuts it or its tail would pass the bound;
// the rebuild due otherwise waits for the end of the burst of commands.
void cls_changed4(table_head *tab, void *before, int32_t seq);
void cls_changed6(table_head *tab, void *before, int32_t seq);
inline void cls_changed(table_head *tab, void *before, int32_t seq, const struct acl4_entry *) {
    cls_changed4(tab, before, seq);
}
inline void cls_changed(table_head *tab, void *before, int32_t seq, const struct acl6_entry *) {
    cls_changed6(tab, before, seq);
}
// Command thread only. Compile tab from its index now, whatever it holds
// (creating, replacing or dropping the compiled form), with no tail.
void cls_update4(table_head *tab);
void cls_update6(table_head *tab);
inline void cls_update(table_head *tab, const struct acl4_entry *) { cls_update4(tab); }
inline void cls_update(table_head *tab, const struct acl6_entry *) { cls_update6(tab); }
// Command thread only: compile every list a burst left with a tail (the
// end of the burst, cmd_later).
void cls_flush();
// Command thread only: forget any compiled form kept for tab (a list head
// about to be created afresh where an old one may have lived).
void cls_drop(table_head *tab);
// Command thread only: a port record replaced by a copy whose list heads
// took over the old heads' indexes. The compiled forms follow the heads,
// so that nothing is ever retired while an index still names it.
void cls_portMoved(port2vrf_entry *from, port2vrf_entry *to);

// Figures of a compiled list for the benchmarks and tests: rules, bytes of
// tree and header, tree nodes, leaf entries, the tail beside the tree, and
// whether the header describes the list's index as it stands; false when
// it has none. Readers may call it too (inside a reader section).
struct clsFigures {
    long rules, bytes, nodes, leafEntries, added, gone;
    bool current;
};
bool cls_figures(table_head *tab, clsFigures *f);
