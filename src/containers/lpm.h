// The route lookup of the data path: a multibit trie derived from a prefix
// tree, kept by the command thread beside the tree on every tree_add and
// tree_del. It answers exactly what the bit-by-bit walk of the tree
// answers, and hands out the tree's own value records, so counters stay in
// them.
//
// Every entry is one 32-bit word. A leaf holds the answer as a small index
// into the trie's array of value pointers, and the length of the prefix it
// came from; an extension holds where a group of entries one level down
// starts: 256 entries (8 key bits) above depth 40, 16 entries (4 bits, one
// cache line) from there on. Deep in an IPv6 table most groups hold one or
// two answers: 1 KiB apiece they took more than the whole table needs. Answers are pushed down into every entry they
// cover, so a lookup never carries a "best so far": it follows extensions
// until it meets a leaf, and that leaf is the answer.
//
// The first level is direct: 2^8 entries while the tree is small, 2^16 once
// it holds a few hundred prefixes, 2^24 for a full table of IPv4 width, so
// that a /24 or shorter is found in one cache line. Below it every step is
// 8 bits down to depth 40, 4 bits beyond. The size follows the tree both ways (with some slack, so that a
// table hovering at a size does not flip): the new level is built beside
// the old one, published by one pointer store, and the old one is freed
// after the readers that could see it have left.
//
// Publication: the writer builds a group completely before it stores the
// extension that leads to it (release); a reader loads every entry with an
// acquire load and sees each entry whole, old or new. A value index is
// written into the array before any entry carries it. Groups, indexes and
// levels that are no longer reachable are reused or freed only after every
// reader section open at their unlink has ended (quiesce.h).
#pragma once

#include <cstdint>

#include "base/atomics.h"

// Leaf: bit 0 clear, bits 1-8 the prefix length (0 to 128), bits 9-31 the
// value index (0: no value, the lookup's default applies).
// Extension: bit 0 set; without bit 0 it is the offset of the group's
// first entry (in entries): bits 4-31 the number of a 16-entry unit, and
// of a 256-entry group bits 8-31 its number (it takes 16 units).
inline bool lpm_is_ext(uint32_t e) { return (e & 1) != 0; }
inline uint32_t lpm_leaf(uint32_t idx, int len) { return idx << 9 | static_cast<uint32_t>(len) << 1; }
inline uint32_t lpm_leaf_idx(uint32_t e) { return e >> 9; }
inline int lpm_leaf_len(uint32_t e) { return static_cast<int>((e >> 1) & 0xff); }
inline uint32_t lpm_ext(uint32_t group) { return group << 8 | 1; }
inline uint32_t lpm_ext_group(uint32_t e) { return e >> 8; }
inline uint32_t lpm_ext_unit(uint32_t unit) { return unit << 4 | 1; }
inline uint32_t lpm_unit_of(uint32_t e) { return e >> 4; }

const int kLpmStride = 8;
const int kLpmGroup = 1 << kLpmStride;
const int kLpmSmallFrom = 40;  // depth from which groups are small
const int kLpmSmallStride = 4;
const int kLpmSmall = 1 << kLpmSmallStride;

// The width of the group that starts at depth d (below the first level).
constexpr int lpm_stride(int d) { return d < kLpmSmallFrom ? kLpmStride : kLpmSmallStride; }
const uint32_t kLpmMaxIdx = (1u << 23) - 1;
const long kLpmMaxGroups = 1l << 24;
const int32_t kLpmGivenUp = 1 << 30;  // maxLen of a trie no lookup may use

// Every trie's groups live in one reserved range of address space; a
// group's number is its offset in it, in groups. Set once, before the
// first extension anywhere is published.
extern uint32_t *lpmGroups;

inline const uint32_t *lpm_group(uint32_t e) { return lpmGroups + (e ^ 1); }

struct lpm_writer;  // the writer's bookkeeping (lpm.cpp)

// What a packet needs of a value record, beside the record itself in a
// line of its own: at a million routes and random destinations the
// record is one more dependent miss, and the packet usually needs nothing
// else of it. Written once, before any entry carries its index, and never
// changed while the index is in use (a replaced record gets a new index),
// so a reader sees one record's fields together.
struct lpm_hot {
    // The record's counter slot, whose words for the packets and bytes
    // pair the writer claimed (counters.h); 0: count in the record.
    uint32_t slot;
    int32_t cmd;
    int32_t nexthop;
    int32_t known;  // 0: cmd and nexthop were not copied, read the record
};
static_assert(sizeof(lpm_hot) == 16, "four hot entries to a cache line");

// Where the fields of lpm_hot sit in the trie's value records (byte
// offsets); a trie without one leaves its hot entries unknown.
struct lpm_layout {
    int cmd, nexthop, packets, bytes;
};

struct lpm_fib {
    // The first level's entries (1 KiB aligned), with the kLpm* tags in
    // the low bits of the address.
    uintptr_t top;
    // Value records by index, and what a packet needs of each; index 0 is
    // null. Both are replaced by a larger copy as the trie grows, and
    // both copies are published before any entry carries a new index.
    void **vals;
    lpm_hot *hot;
    const lpm_layout *layout;
    // Longest prefix length ever stored: a lookup of n bits may use the
    // trie only when no stored prefix is longer than n (a longer one must
    // not match a shorter key). Raised before such a prefix is linked, and
    // set past every key length when the trie is given up (it ran out of
    // indexes or groups): lookups walk the tree then.
    int32_t maxLen;
    int32_t usable;  // writer only: 0 once given up
    lpm_writer *w;
};

// The low bits of lpm_fib::top: the shift that turns a 32-bit key into
// the first level's index (32 minus the level's width), and two flags.
const uintptr_t kLpmShift = 31;
const uintptr_t kLpmLong = 32;  // a prefix longer than 32 bits is stored
const uintptr_t kLpmOff = 64;   // the trie is given up
const uintptr_t kLpmTagBits = 1023;

// Below the first level: 8 or 4 bits a step, at most to the key's end (a
// key shorter than a prefix being linked right now meets no leaf there: it
// is given no answer rather than a wrong one).
// One step: the entry of the key in the group extension e leads to, which
// starts at depth *d (d < the key's width); *d moves past it.
template <class K>
inline const uint32_t *lpm_next(uint32_t e, K key, int *d) {
    constexpr int kBits = 8 * sizeof(K);
    int s = lpm_stride(*d);
    unsigned slot;
    if constexpr (kBits > 64) {
        // A step never straddles bit 64 (steps start at multiples of 4):
        // one 64-bit shift of the half it lies in.
        uint64_t half = *d < 64 ? static_cast<uint64_t>(key >> 64) : static_cast<uint64_t>(key);
        slot = static_cast<unsigned>(half >> ((kBits - s - *d) & 63)) & ((1u << s) - 1);
    } else {
        slot = static_cast<unsigned>(key >> (kBits - s - *d)) & ((1u << s) - 1);
    }
    *d += s;
    return lpm_group(e) + slot;
}

// One step of a walk that keeps the key's remaining bits left-aligned in
// x: the top s bits pick the entry, and are shifted out.
template <int s>
__attribute__((always_inline)) inline uint32_t lpm_take(uint32_t e, uint64_t *x) {
    uint32_t next = ld_acq(const_cast<uint32_t &>(lpm_group(e)[*x >> (64 - s)]));
    *x <<= s;
    return next;
}

template <class K>
inline uint32_t lpm_deeper(uint32_t e, K key, int d) {
    constexpr int kBits = 8 * sizeof(K);
    if constexpr (kBits > 64) {
        // A 128-bit key is walked a 64-bit half at a time, its bits from
        // the current depth on held left-aligned, so that a step is one
        // shift for the slot and one to move on: wide steps to depth 40
        // (d is a multiple of 8 and below it), then narrow steps to 64,
        // then narrow steps through the low half.
        static_assert(kLpmSmallFrom % kLpmStride == 0 && (64 - kLpmSmallFrom) % kLpmSmallStride == 0);
        uint64_t x = static_cast<uint64_t>(key >> 64) << d;
        for (; d < kLpmSmallFrom; d += kLpmStride) {
            e = lpm_take<kLpmStride>(e, &x);
            if (!lpm_is_ext(e)) return lpm_leaf_idx(e);
        }
        for (int i = 0; i < (64 - kLpmSmallFrom) / kLpmSmallStride; i++) {
            e = lpm_take<kLpmSmallStride>(e, &x);
            if (!lpm_is_ext(e)) return lpm_leaf_idx(e);
        }
        x = static_cast<uint64_t>(key);
        for (int i = 0; i < 64 / kLpmSmallStride; i++) {
            e = lpm_take<kLpmSmallStride>(e, &x);
            if (!lpm_is_ext(e)) return lpm_leaf_idx(e);
        }
        return 0;
    } else {
        while (d < kBits) {
            e = ld_acq(const_cast<uint32_t &>(*lpm_next(e, key, &d)));
            if (!lpm_is_ext(e)) return lpm_leaf_idx(e);
        }
        return 0;
    }
}

// The first-level entry a key left-aligned in K (32 bits for IPv4, 128
// beyond) starts at, and the depth below it, in *ent and *depth; false
// when the trie may not answer a key of this width (the caller walks the
// tree). One load of the top word gives the level, its width and the
// flags together. Apart from lpm_finish so that a batch can fetch the
// entries of several keys before it reads any.
template <class K>
__attribute__((always_inline)) inline bool lpm_start(lpm_fib *f, K key, const uint32_t **ent, int *depth) {
    constexpr int kBits = 8 * sizeof(K);
    uintptr_t t = ld_acq(f->top);
    if (__builtin_expect((t & (kBits <= 32 ? kLpmLong | kLpmOff : kLpmOff)) != 0, 0)) return false;
    int shift = static_cast<int>(t & kLpmShift) + (kBits - 32);
    const uint32_t *level = reinterpret_cast<const uint32_t *>(t & ~kLpmTagBits);
    *ent = level + static_cast<uintptr_t>(key >> shift);
    *depth = kBits - shift;
    return true;
}

// The value index of the longest match from the key's first-level entry
// (0: no stored prefix covers it).
template <class K>
__attribute__((always_inline)) inline uint32_t lpm_finish(const uint32_t *ent, K key, int depth) {
    uint32_t e = ld_acq(const_cast<uint32_t &>(*ent));
    return __builtin_expect(lpm_is_ext(e), 0) ? lpm_deeper(e, key, depth) : lpm_leaf_idx(e);
}

// The value index of the longest match of a key into *idx; false when the
// trie may not answer a key of this width.
template <class K>
__attribute__((always_inline)) inline bool lpm_lookup(lpm_fib *f, K key, uint32_t *idx) {
    const uint32_t *ent;
    int depth;
    if (!lpm_start(f, key, &ent, &depth)) return false;
    *idx = lpm_finish(ent, key, depth);
    return true;
}

// The first level of a trie for 32-bit keys, taken once for many lookups
// made in one reader section, the way a batch or a loop over destinations
// holds its table: a lookup is then one load of the key's entry, one
// predicted test for an extension and one shift. A level replaced
// meanwhile is freed only after the section ends, so what it answers is
// what the trie answered when the view was taken.
struct lpm_view4 {
    const uint32_t *level;
    int shift;
};

// False when the trie may not answer 32-bit keys (walk the tree instead).
__attribute__((always_inline)) inline bool lpm_view4_of(lpm_fib *f, lpm_view4 *v) {
    const uint32_t *ent;
    int depth;
    if (!lpm_start(f, uint32_t{0}, &ent, &depth)) return false;
    v->level = ent;
    v->shift = 32 - depth;
    return true;
}

__attribute__((always_inline)) inline uint32_t lpm_find4(lpm_view4 v, uint32_t key) {
    return lpm_finish(v.level + (key >> v.shift), key, 32 - v.shift);
}

// The value record of an index. The array is loaded after the entry that
// carried the index: an older, smaller array might not hold it yet.
inline void *lpm_value(lpm_fib *f, uint32_t idx) {
    void **vals = ld_acq(f->vals);
    return ld_acq(vals[idx]);
}

// The hot entry of an index (not 0), loaded after the entry that carried
// the index, like the value.
inline const lpm_hot *lpm_hotOf(lpm_fib *f, uint32_t idx) { return ld_acq(f->hot) + idx; }

// Writer side (command thread), lpm.cpp. The layout (may be null) stays
// valid for the trie's life.
void lpm_init(lpm_fib *f, const lpm_layout *layout);
// Bring the trie up to date after the tree's value at the prefix key
// (length word, then address words) was linked (added; also a replacement
// by a new record) or unlinked. Takes the value pointers afresh from the
// tree on every call.
struct tree_head;
void lpm_update(lpm_fib *f, tree_head *tree, const uint32_t *key, bool added);

// For the tests and the benchmarks: bytes of every trie now (levels,
// groups, value arrays), and the first-level width of one trie.
long lpm_bytes();
int lpm_top_bits(lpm_fib *f);
// Free what has waited out its grace period now (the writer does it on
// every update as well).
void lpm_reclaim();
