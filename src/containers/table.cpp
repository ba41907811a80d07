// Record table: the writer's side. Only the command thread changes a table
// (the host may do so before it starts any other thread). Every record and
// index that leaves a table goes to the retire list: it is freed once the
// reader sections open at its unlink have ended, and the writer never
// sleeps for it.
#include <sys/random.h>
#include <unistd.h>
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/fatal.h"
#include "containers/table.h"
#include "runtime/counters.h"
#include "runtime/quiesce.h"
#include "runtime/retire.h"
#include "runtime/slab.h"

// How long an unlinked record or index waits at least; the reader
// sections decide the rest.
static const int kTableGraceUs = 0;

// The fewest slots an index that holds records has; a fresh table's index
// has one slot, left empty (its first add rebuilds it).
static const long kMinSlots = 8;

tableHashKey tableKey;

// Before any table exists (and before the host's main): every index is
// built under the same key. Without the kernel's randomness the clock and
// the process id still differ from run to run.
[[gnu::constructor(101)]] static void table_keyInit() {
    uint64_t k[2];
    if (getrandom(k, sizeof k, 0) != (ssize_t)sizeof k) {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        k[0] = (uint64_t)t.tv_nsec * kTableGolden ^ (uint64_t)getpid() << 32;
        k[1] = (uint64_t)t.tv_sec * kTableMul ^ k[0] * kTableGolden;
    }
    tableKey = {k[0], k[1]};
}

// The tables that keep direct slots (table.h).
struct directSlots {
    table_head *tab;
    void **rec;
    int n;
    int top;  // every position at or above it is null
};
static const int kDirectTables = 8;
static directSlots directs[kDirectTables];
static int directCount;

static directSlots *direct_of(const table_head *tab) {
    for (int i = 0; i < directCount; i++)
        if (directs[i].tab == tab) return &directs[i];
    return nullptr;
}

// The direct slot of a record's key, or null when it has none.
static void **direct_slot(const table_head *tab, const void *record) {
    directSlots *d = direct_of(tab);
    if (d == nullptr) return nullptr;
    uint32_t k = *static_cast<const uint32_t *>(record);
    if (k >= (uint32_t)d->n) return nullptr;
    if ((int)k >= d->top) d->top = (int)k + 1;
    return &d->rec[k];
}

// Every caller stores here before it retires the record the slot held: a
// reader that loaded the old pointer is inside a section the record's
// deferred free waits for, as with the index.
static void direct_set(const table_head *tab, const void *key, void *rec) {
    void **slot = direct_slot(tab, key);
    if (slot != nullptr) st_rel(*slot, rec);
}

static void direct_clear(const table_head *tab) {
    directSlots *d = direct_of(tab);
    if (d == nullptr) return;
    for (int i = 0; i < d->top; i++)
        if (d->rec[i] != nullptr) st_rel(d->rec[i], (void *)nullptr);
    d->top = 0;
}

void table_directAttach(table_head *tab, void **direct, int n) {
    if (direct_of(tab) == nullptr) {
        if (directCount == kDirectTables) qx_fatal("table: too many tables with direct slots");
        directs[directCount++] = {tab, direct, n, 0};
    }
    direct_clear(tab);
    // Records already in the table get their slots.
    table_index *x = static_cast<table_index *>(tab->data);
    if (x == nullptr) return;
    long slots = x->ordered ? x->count : x->mask + 1;
    for (long i = 0; i < slots; i++) {
        void *p = x->rec[i];
        if (p != nullptr && p != kTableTomb) direct_set(tab, p, p);
    }
}

static int width_of(int keyWords) { return keyWords < 1 ? 1 : keyWords; }

static table_index *index_new(bool ordered, int keyWords, long entries) {
    long n = entries > 0 ? entries : 1;
    // A hash index of one slot has an empty second one behind it, where
    // its three-word keys may start (table_slot3).
    long room = !ordered && n == 1 ? 2 : n;
    table_index *x = static_cast<table_index *>(qx_calloc((long)sizeof(table_index) + room * (long)sizeof(void *)));
    x->ordered = ordered ? 1 : 0;
    x->keyWords = width_of(keyWords);
    x->mask = ordered ? 0 : n - 1;
    // n is a power of two; one slot keeps a shift the hash can take.
    x->shift = n > 1 ? 64 - std::countr_zero((uint64_t)n) : 63;
    // Every index a key of its own (splitmix64 from the process's key):
    // a rebuild spreads the keys afresh.
    uint64_t z = (tableKey.k01 += kTableGolden);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    x->key = z ^ (z >> 31);
    return x;
}

static table_index *index_of(table_head *tab) { return static_cast<table_index *>(tab->data); }

// Slots for an index of n records: a power of two that leaves it at most a
// quarter full, so that it takes as many adds again before its next
// rebuild.
static long slots_for(long n) {
    long s = kMinSlots;
    while (s < 4 * n) s <<= 1;
    return s;
}

static void retire_rec(void *rec) {
    if (rec != nullptr && rec != kTableTomb) retire_record(rec, kTableGraceUs);
}

static void *record_new(table_head *tab, const void *record) {
    long rs = tab->recSize;
    // Every record has a counter slot of its own (a replacement a fresh
    // one: its counters start again).
    void *r = counted_new(rs > 0 ? rs : 1);
    memcpy(r, record, rs > 0 ? rs : 0);
    return r;
}

// Hash insert into an index with room (writer only); the caller knows the
// key is absent from it.
static void hash_put(table_index *x, void *rec) {
    uint64_t m = static_cast<uint64_t>(x->mask);
    for (uint64_t i = table_home(x, rec);; i = (i + 1) & m) {
        void *p = x->rec[i];
        if (p == nullptr) x->used++;
        else if (p != kTableTomb) continue;
        // The record is complete before a reader can reach it.
        st_rel(x->rec[i], rec);
        x->count++;
        return;
    }
}

// A new index with the same records and no tombstones, published with one
// release store; the old one goes to the retire list.
static void hash_rebuild(table_head *tab, long slots) {
    table_index *old = index_of(tab);
    table_index *x = index_new(false, old->keyWords, slots);
    for (long i = 0; i <= old->mask; i++) {
        void *p = old->rec[i];
        if (p != nullptr && p != kTableTomb) hash_put(x, p);
    }
    st_rel(tab->data, (void *)x);
    st_rlx(tab->capacity, (int)slots);
    retire_later(old, kTableGraceUs);
}

// The slot holding the key, or -1.
static long hash_slot(table_index *x, const void *key) {
    uint64_t m = static_cast<uint64_t>(x->mask);
    for (uint64_t i = table_home(x, key);; i = (i + 1) & m) {
        void *p = x->rec[i];
        if (p == nullptr) return -1;
        if (p != kTableTomb && table_keyeq(p, key, x->keyWords)) return (long)i;
    }
}

// An ordered index with one record put in at position at (replacing the
// one there when replace is set), or taken out there (rec null).
static void ordered_publish(table_head *tab, long at, void *rec, bool replace) {
    table_index *old = index_of(tab);
    long n = old->count;
    long nn = rec == nullptr ? n - 1 : replace ? n : n + 1;
    table_index *x = index_new(true, old->keyWords, nn);
    x->count = nn;
    if (rec == nullptr) {
        std::copy(old->rec, old->rec + at, x->rec);
        std::copy(old->rec + at + 1, old->rec + n, x->rec + at);
    } else {
        std::copy(old->rec, old->rec + n, x->rec);
        if (!replace) std::copy(old->rec + at, old->rec + n, x->rec + at + 1);
        x->rec[at] = rec;
    }
    st_rel(tab->data, (void *)x);
    st_rlx(tab->capacity, (int)(nn > 0 ? nn : 1));
    st_rel(tab->count, (int32_t)nn);
    retire_later(old, kTableGraceUs);
}

static void init_as(table_head *tab, int recSize, int keyWords, bool ordered) {
    st_rlx(tab->recSize, recSize);
    st_rlx(tab->keyWords, keyWords);
    st_rel(tab->count, 0);
    tab->capacity = 1;
    direct_clear(tab);
    // An index that was there before is not freed: callers initialise a
    // table once, or on a copy whose index belongs to somebody else.
    st_rel(tab->data, (void *)index_new(ordered, keyWords, 1));
}

extern "C" QX_API void table_init(table_head *tab, int recSize, int keyWords) {
    init_as(tab, recSize, keyWords, false);
}

void table_initOrdered(table_head *tab, int recSize, int keyWords) { init_as(tab, recSize, keyWords, true); }

extern "C" QX_API void table_deinit(table_head *tab) {
    table_index *x = index_of(tab);
    st_rlx(tab->recSize, 0);
    st_rlx(tab->keyWords, 0);
    st_rel(tab->count, 0);
    st_rel(tab->data, (void *)nullptr);
    direct_clear(tab);
    if (x == nullptr) return;
    // Readers may still be inside it: everything waits for their sections.
    long n = x->ordered ? x->count : x->mask + 1;
    for (long i = 0; i < n; i++) retire_rec(x->rec[i]);
    retire_later(x, kTableGraceUs);
}

void *table_getSlow(table_head *tab, const void *key) { return table_get(tab, key); }

uint64_t table_slotMem3(const table_index *x, const void *key) {
    const uint32_t *k = static_cast<const uint32_t *>(key);
    return table_slot3(x, k[0] | (uint64_t)k[1] << 32, k[2]);
}

void *table_get3Slow(table_head *tab, uint64_t w01, uint32_t w2) {
    // A wider table compares past these three words: nothing matches.
    table_index *x = table_idx(tab);
    if (x == nullptr || x->keyWords > 3) return nullptr;
    uint32_t key[3] = {(uint32_t)w01, (uint32_t)(w01 >> 32), w2};
    return table_get(tab, key);
}

// The index of the key in key order: by rank on an exact-match table.
extern "C" QX_API int table_find(table_head *tab, void *key) {
    table_index *x = table_idx(tab);
    if (x == nullptr) return -1;
    if (x->ordered) return (int)table_osearch(x, key);
    long below = 0;
    bool found = false;
    for (long i = 0; i <= x->mask; i++) {
        void *p = ld_acq(x->rec[i]);
        if (p == nullptr || p == kTableTomb) continue;
        int c = table_keycmp(p, key, x->keyWords);
        if (c < 0) below++;
        else if (c == 0) found = true;
    }
    return found ? (int)below : (int)~below;
}

// Room for n records without a rebuild on the way.
extern "C" QX_API void table_resize(table_head *tab, int n) {
    table_index *x = index_of(tab);
    if (x == nullptr || x->ordered || n < 0) return;
    if (2 * ((long)n + (x->used - x->count)) > x->mask + 1) hash_rebuild(tab, slots_for(n));
}

// table_add; with keep, a record replaced is handed back there instead of
// retired.
static void *add_record(table_head *tab, void *record, void **keep) {
    retire_reclaim();
    // A table never initialised (or deinitialised) gets an index on its
    // first add, as its record array once did.
    if (index_of(tab) == nullptr) init_as(tab, tab->recSize, tab->keyWords, false);
    table_index *x = index_of(tab);
    void *rec = record_new(tab, record);
    if (x->ordered) {
        long i = table_osearch(x, record);
        // A replacement is a whole new record: readers see the old one or
        // the new one, never a mix.
        void *old = i >= 0 ? x->rec[i] : nullptr;
        ordered_publish(tab, i >= 0 ? i : ~i, rec, i >= 0);
        direct_set(tab, rec, rec);
        if (keep != nullptr) *keep = old;
        else retire_rec(old);
        return rec;
    }
    long at = hash_slot(x, record);
    if (at >= 0) {
        void *old = x->rec[at];
        st_rel(x->rec[at], rec);
        direct_set(tab, rec, rec);
        if (keep != nullptr) *keep = old;
        else retire_rec(old);
        return rec;
    }
    if (2 * (x->used + 1) > x->mask + 1) {
        hash_rebuild(tab, slots_for(x->count + 1));
        x = index_of(tab);
    }
    hash_put(x, rec);
    direct_set(tab, rec, rec);
    st_rel(tab->count, (int32_t)x->count);
    return rec;
}

extern "C" QX_API void *table_add(table_head *tab, void *record) { return add_record(tab, record, nullptr); }

void *table_replace(table_head *tab, void *record, void **old) {
    *old = nullptr;
    return add_record(tab, record, old);
}

void table_retire(void *rec) { retire_rec(rec); }

extern "C" QX_API void table_del(table_head *tab, void *key) {
    retire_reclaim();
    table_index *x = index_of(tab);
    // A sub-table created on first use may have no index yet: nothing to
    // delete.
    if (x == nullptr) return;
    if (x->ordered) {
        long i = table_osearch(x, key);
        if (i < 0) return;
        void *old = x->rec[i];
        ordered_publish(tab, i, nullptr, false);
        direct_set(tab, key, nullptr);
        retire_rec(old);
        return;
    }
    long at = hash_slot(x, key);
    if (at < 0) return;
    void *old = x->rec[at];
    st_rel(x->rec[at], kTableTomb);
    direct_set(tab, key, nullptr);
    x->count--;
    st_rel(tab->count, (int32_t)x->count);
    retire_rec(old);
    // An index far too large for what is left shrinks.
    if (x->mask + 1 > kMinSlots && 16 * x->count < x->mask + 1) hash_rebuild(tab, slots_for(x->count));
}

void table_snapshot(table_head *tab, std::vector<void *> &out) {
    out.clear();
    table_index *x = table_idx(tab);
    if (x == nullptr) return;
    if (x->ordered) {
        out.assign(x->rec, x->rec + x->count);
        return;
    }
    for (long i = 0; i <= x->mask; i++) {
        void *p = ld_acq(x->rec[i]);
        if (p != nullptr && p != kTableTomb) out.push_back(p);
    }
    int w = x->keyWords;
    std::sort(out.begin(), out.end(), [w](void *a, void *b) { return table_keycmp(a, b, w) < 0; });
}

void *table_at(table_head *tab, int i) {
    table_index *x = table_idx(tab);
    if (x == nullptr || i < 0) return nullptr;
    if (x->ordered) return i < x->count ? x->rec[i] : nullptr;
    std::vector<void *> all;
    table_snapshot(tab, all);
    return i < (long)all.size() ? all[i] : nullptr;
}

// In key order, over one look at the table; the records stay readable for
// the whole walk however the writer changes the table meanwhile.
extern "C" QX_API void table_walk(table_head *tab, qx_walk_fn fn, int arg) {
    readerSection in;
    std::vector<void *> all;
    table_snapshot(tab, all);
    for (void *r : all) fn(r, arg);
}

extern "C" QX_API void hasht_init(table_head *tab, int recSize, int keyWords) { table_init(tab, recSize, keyWords); }

extern "C" QX_API void hasht_deinit(table_head *tab) { table_deinit(tab); }

extern "C" QX_API void *hasht_add(table_head *tab, void *record) { return table_add(tab, record); }

extern "C" QX_API void hasht_del(table_head *tab, void *key) { table_del(tab, key); }

extern "C" QX_API void *hasht_find(table_head *tab, void *key) { return table_get(tab, key); }

extern "C" QX_API void hasht_walk(table_head *tab, qx_walk_fn fn, int arg) { table_walk(tab, fn, arg); }

// A present key wins as it is: neither the caller's embedded descriptor nor
// the stored record is touched, so no sub-table index is allocated for it.
extern "C" QX_API void *hasht_addinited(table_head *tab, void *record, table_head *embedded, int recSize,
                                        int keyWords) {
    if (void *r = table_get(tab, record)) return r;
    table_init(embedded, recSize, keyWords);
    return table_add(tab, record);
}
