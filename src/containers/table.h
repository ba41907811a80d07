// Record table: readers' side. The lookups are inline so that the data
// path pays no call per packet.
//
// Records never move once published: each is allocated on its own and
// stays where it is until it is deleted or replaced, and then it is freed
// only after the reader sections open at the unlink have ended
// (quiesce.h). The descriptor's data points at an index of record
// pointers, never at records:
//
//  - an exact-match table (the default) indexes by an open-addressing hash
//    of the key words (linear probing, at most half the slots in use). The
//    writer fills an empty slot or a tombstone with a release store,
//    replaces a record by storing the new pointer into its slot, deletes
//    by storing a tombstone, and rebuilds the index into a new array
//    (published with one release store) when it would pass half full;
//  - an ordered table (rule lists evaluated first-match, replication lists,
//    anything a packet thread walks in key order) holds its record
//    pointers sorted by key in an index that is never changed once
//    published: every change publishes a whole new one.
//
// A reader loads the index (acquire), then each record pointer (acquire),
// and compares the full key in the record, so it never acts on a record of
// another key, and a change to other keys never hides a present record
// from it. Key words are never written once a record is published.
//
// The descriptor's fields: recSize, keyWords and count keep their
// meanings; data points at a table_index (null before initialisation and
// after table_deinit); capacity is the number of hash slots (ordered
// tables: the number of records in the current index).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/atomics.h"
#include "quarx.h"

struct table_index {
    int32_t ordered;   // 1: rec holds count pointers in key order
    int32_t keyWords;  // already raised to at least 1
    int64_t count;     // ordered: entries of rec; hash: records linked
    int64_t mask;      // hash: slots - 1
    int64_t used;      // hash: slots holding a record or a tombstone
    int32_t shift;     // hash: 64 - log2(slots), 63 for one slot (table_slot3)
    int32_t spare;
    uint64_t key;  // hash: this index's key of three-word keys (table_hash3)
    // What the table's owner keeps about this index in particular (a rule
    // list's compiled form): null in a new index, set by the writer with a
    // release store once it describes the index. An ordered index is never
    // changed once published, so a note made for one stays true of it.
    void *note;
    void *rec[];
};

// A deleted record's hash slot: the probe goes on past it.
inline void *const kTableTomb = reinterpret_cast<void *>(uintptr_t(1));

inline table_index *table_idx(table_head *tab) { return static_cast<table_index *>(ld_acq(tab->data)); }

inline bool table_keyeq(const void *rec, const void *key, int w) {
    const int32_t *r = static_cast<const int32_t *>(rec), *k = static_cast<const int32_t *>(key);
    // Unrolled where the width is known (table_getw).
#pragma GCC unroll 4
    for (int i = 0; i < w; i++)
        if (r[i] != k[i]) return false;
    return true;
}

// Words compare as signed integers, the first differing word decides.
inline int table_keycmp(const void *rec, const void *key, int w) {
    const int32_t *r = static_cast<const int32_t *>(rec), *k = static_cast<const int32_t *>(key);
    for (int i = 0; i < w; i++)
        if (r[i] != k[i]) return r[i] < k[i] ? -1 : 1;
    return 0;
}

// The hash key: random per process (table.cpp draws it before main; the
// writer takes a key for every new index from it), so that nobody outside
// can compute a set of keys that share a slot, as one could with fixed
// constants alone: stations are learned from frames anybody may send.
struct tableHashKey {
    uint64_t seed;  // the start of table_hash
    uint64_t k01;   // where each new index draws its key of three-word keys from
};
extern tableHashKey tableKey;

inline constexpr uint64_t kTableMul = 0xff51afd7ed558ccdull;
inline constexpr uint64_t kTableGolden = 0x9e3779b97f4a7c15ull;

// One key word into the hash.
[[gnu::always_inline]] inline uint64_t table_mix(uint64_t h, uint32_t word) {
    h = (h ^ word) * kTableMul;
    return h ^ (h >> 32);
}

// Three-word keys (stations, policers): words 0 and 1 as one 64-bit
// value (word 0 in its low half) and word 2. The index's key goes into
// words 0 and 1; the first multiply carries their bits upwards and word 2
// goes in below; the fold brings the upper half down; the second
// multiply, by 2^64 over the golden ratio, carries every bit into the top
// bits, which pick the slot (table_slot3). Keys that differ in a few bits
// (stations numbered in sequence, one station in many bridges) land far
// apart even in a small index, and what a chosen set of keys gives
// depends on the key all the way through, so nobody can aim them at one
// slot; a rebuilt index spreads them afresh.
[[gnu::always_inline]] inline uint64_t table_hash3(uint64_t key, uint64_t w01, uint32_t w2) {
    uint64_t h = ((w01 ^ key) * kTableMul) ^ w2;
    return (h ^ (h >> 32)) * kTableGolden;
}

// The first slot of a three-word key: the hash's top bits. An index of
// one slot (a fresh table's, always empty) cannot shift by 64: its shift
// of 63 may pick slot 1, which index_new puts behind it, empty too.
[[gnu::always_inline]] inline uint64_t table_slot3(const table_index *x, uint64_t w01, uint32_t w2) {
    return table_hash3(x->key, w01, w2) >> x->shift;
}

// Wider and narrower keys: each word mixed in turn.
inline uint64_t table_hash(const void *key, int w) {
    const uint32_t *k = static_cast<const uint32_t *>(key);
    uint64_t h = tableKey.seed;
#pragma GCC unroll 4
    for (int i = 0; i < w; i++) h = table_mix(h, k[i]);
    return h;
}

// table_slot3 of a key in memory, read word by word: a key its caller has
// just stored word by word would make one 8-byte load wait for those
// stores. Out of line, as the width is only known at run time where it is
// called.
[[gnu::noinline]] uint64_t table_slotMem3(const table_index *x, const void *key);

// The first slot of a key in a hash index.
inline uint64_t table_home(const table_index *x, const void *key) {
    if (x->keyWords == 3) return table_slotMem3(x, key);
    return table_hash(key, x->keyWords) & static_cast<uint64_t>(x->mask);
}

// Position of the key in an ordered index, or the complement of its
// insertion point.
inline long table_osearch(const table_index *x, const void *key) {
    long lo = 0, hi = x->count - 1;
    while (lo <= hi) {
        long mid = (lo + hi) >> 1;
        int c = table_keycmp(x->rec[mid], key, x->keyWords);
        if (c == 0) return mid;
        if (c < 0) lo = mid + 1;
        else hi = mid - 1;
    }
    return ~lo;
}

// The stored record of the key, or null. The record stays readable until
// the reader section the caller is in ends.
template <class T = void>
inline T *table_get(table_head *tab, const void *key) {
    table_index *x = table_idx(tab);
    if (x == nullptr) return nullptr;
    int w = x->keyWords;
    if (x->ordered) {
        long i = table_osearch(x, key);
        return i < 0 ? nullptr : static_cast<T *>(x->rec[i]);
    }
    uint64_t m = static_cast<uint64_t>(x->mask);
    for (uint64_t i = table_home(x, key);; i = (i + 1) & m) {
        void *p = ld_acq(x->rec[i]);
        if (p == nullptr) return nullptr;
        if (p != kTableTomb && table_keyeq(p, key, w)) return static_cast<T *>(p);
    }
}

// table_get out of line, for the rare cases of the inline lookups below.
[[gnu::noinline]] void *table_getSlow(table_head *tab, const void *key);

// The same for a key of W words known where the packet path looks it up
// (ports, neighbours, VRFs and labels by one word, VLANs by two, stations
// by three): hash and compare unrolled and inline. A table whose index
// does not match the width the caller expects takes the general lookup.
template <class T, int W>
[[gnu::always_inline]] inline T *table_getw(table_head *tab, const int32_t *key) {
    table_index *x = table_idx(tab);
    if (x == nullptr) return nullptr;
    if (__builtin_expect(x->ordered || x->keyWords != W, 0)) {
        // A table keyed wider than the caller's key would be compared
        // past the key's end: nothing can match it.
        if (x->keyWords > W) return nullptr;
        return static_cast<T *>(table_getSlow(tab, key));
    }
    uint64_t m = static_cast<uint64_t>(x->mask);
    uint64_t i0;
    if constexpr (W == 3) i0 = table_slot3(x, (uint32_t)key[0] | (uint64_t)(uint32_t)key[1] << 32, (uint32_t)key[2]);
    else i0 = table_hash(key, W) & m;
    for (uint64_t i = i0;; i = (i + 1) & m) {
        void *p = ld_acq(x->rec[i]);
        if (p == nullptr) return nullptr;
        if (p != kTableTomb && table_keyeq(p, key, W)) return static_cast<T *>(p);
    }
}

// The same for a key of three words that the caller holds in registers:
// words 0 and 1 as one value (word 0 in its low half), word 2 alone. The
// slot is table_home's of the same words and the record's key is read as
// one 8-byte and one 4-byte load, so a key built from the frame (or from a
// caller's arguments) is never stored and read back, where a load of it
// would wait on the stores.
[[gnu::noinline]] void *table_get3Slow(table_head *tab, uint64_t w01, uint32_t w2);

// The probe of a three-word key from its first slot i, whose pointer p
// the caller has loaded already.
template <class T>
[[gnu::always_inline]] inline T *table_probe3(const table_index *x, uint64_t i, void *p, uint64_t w01, uint32_t w2) {
    static_assert(std::endian::native == std::endian::little, "a record's words 0 and 1 load as w01");
    for (;;) {
        // An empty slot and a tombstone with one compare; then which.
        if (__builtin_expect(reinterpret_cast<uintptr_t>(p) <= reinterpret_cast<uintptr_t>(kTableTomb), 0)) {
            if (p == nullptr) return nullptr;
        } else {
            uint64_t r01;
            uint32_t r2;
            memcpy(&r01, p, 8);
            memcpy(&r2, static_cast<const char *>(p) + 8, 4);
            if (r01 == w01 && r2 == w2) return static_cast<T *>(p);
        }
        // The mask only once the first slot did not answer.
        i = (i + 1) & static_cast<uint64_t>(x->mask);
        p = ld_acq(const_cast<table_index *>(x)->rec[i]);
    }
}

template <class T>
[[gnu::always_inline]] inline T *table_get3(table_head *tab, uint64_t w01, uint32_t w2) {
    table_index *x = table_idx(tab);
    if (x == nullptr) return nullptr;
    if (__builtin_expect(x->ordered || x->keyWords != 3, 0)) return static_cast<T *>(table_get3Slow(tab, w01, w2));
    uint64_t i = table_slot3(x, w01, w2);
    return table_probe3<T>(x, i, ld_acq(x->rec[i]), w01, w2);
}

// Two three-word keys (a frame's source and destination station) in one
// look at the index: both hashes are computed and both first slots loaded
// before either record is read, so that their cache misses overlap. Each
// answer is what table_get3 gives for its key on that index.
template <class T>
[[gnu::always_inline]] inline void table_get3two(table_head *tab, uint64_t a01, uint32_t a2, uint64_t b01, uint32_t b2,
                                                 T *&a, T *&b) {
    table_index *x = table_idx(tab);
    if (x == nullptr) {
        a = b = nullptr;
        return;
    }
    if (__builtin_expect(x->ordered || x->keyWords != 3, 0)) {
        a = static_cast<T *>(table_get3Slow(tab, a01, a2));
        b = static_cast<T *>(table_get3Slow(tab, b01, b2));
        return;
    }
    uint64_t i = table_slot3(x, a01, a2), j = table_slot3(x, b01, b2);
    // The slots' base taken once for both loads: indexed as x->rec[i],
    // each load's address is built by an instruction of its own.
    void **rec = x->rec;
    void *p = ld_acq(*(rec + i)), *q = ld_acq(*(rec + j));
    a = table_probe3<T>(x, i, p, a01, a2);
    b = table_probe3<T>(x, j, q, b01, b2);
}

// Look up a single-word key.
template <class T>
[[gnu::always_inline]] inline T *table_get1(table_head *tab, int32_t k) {
    return table_getw<T, 1>(tab, &k);
}

// Direct slots: a table keyed by one word may keep, beside its index, an
// array that holds the record of every key below its length at the key's
// position (null where there is none). The writer stores a record there
// after it is complete and clears the position before the record is
// retired, in every change of the table (table_add, table_del, init,
// deinit), so a reader that finds a record there finds the record of that
// key, as it would through the index, with one load instead of a hash
// probe. Keys outside the array take the index.
template <class T, int N>
[[gnu::always_inline]] inline T *table_getd(table_head *tab, void *const (&direct)[N], int32_t k) {
    if (__builtin_expect((uint32_t)k < (uint32_t)N, 1)) return static_cast<T *>(ld_acq(direct[k]));
    return table_get1<T>(tab, k);
}

// Writer side: from now on the table keeps direct[0..n-1], which starts
// all null (a static array); records already in the table are put in.
// Only tables keyed by one word; at most a few per process.
void table_directAttach(table_head *tab, void **direct, int n);

inline int table_count(table_head *tab) { return ld_acq(tab->count); }

// One consistent look at an ordered table: its records in key order, as
// one published index holds them (empty for a missing or exact-match
// table). The packet path walks rule and replication lists through this.
struct table_list {
    void *const *rec;
    long count;
};

inline table_list table_ordered(table_head *tab) {
    table_index *x = table_idx(tab);
    if (x == nullptr || !x->ordered) return {nullptr, 0};
    return {x->rec, x->count};
}

// The first record in key order that pred accepts, or null. Rule lists
// are ordered tables; on an exact-match table (a list a host created with
// table_init) every slot is looked at and the smallest accepted key wins:
// the same record, without sorting or allocating. table_firstOf walks an
// index the caller loaded (not null), table_first the table's current one.
template <class P>
inline void *table_firstOf(table_index *x, P pred) {
    if (x->ordered) {
        for (long i = 0; i < x->count; i++)
            if (pred(x->rec[i])) return x->rec[i];
        return nullptr;
    }
    void *best = nullptr;
    for (long i = 0; i <= x->mask; i++) {
        void *p = ld_acq(x->rec[i]);
        if (p == nullptr || p == kTableTomb) continue;
        if (best != nullptr && table_keycmp(p, best, x->keyWords) >= 0) continue;
        if (pred(p)) best = p;
    }
    return best;
}

template <class P>
inline void *table_first(table_head *tab, P pred) {
    table_index *x = table_idx(tab);
    return x != nullptr ? table_firstOf(x, pred) : nullptr;
}

// Whether a lazily created sub-table exists yet.
inline bool table_ready(table_head *tab) { return ld_acq(tab->data) != nullptr; }

// Writer side, beyond the exported functions.

// Initialise a table whose records readers walk in key order.
void table_initOrdered(table_head *tab, int recSize, int keyWords);

// table_add for a writer that must first unlink a replaced record from
// somewhere else that names it (a port's slot): the record replaced, or
// null, comes back in *old unretired, and table_retire hands it to the
// readers' grace period once nothing names it any more.
void *table_replace(table_head *tab, void *record, void **old);
void table_retire(void *rec);

// Readers' walks off the packet path (statistics, console, host walks):
// the records in key order as of one look at the index. The caller holds a
// reader section for as long as it uses the pointers. Allocates.
void table_snapshot(table_head *tab, std::vector<void *> &out);

// Record i in key order, or null; O(n) on an exact-match table, so not
// for the packet path. Same lifetime rule as table_snapshot.
void *table_at(table_head *tab, int i);
