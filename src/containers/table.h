// Sorted record table: readers' side. The search is inline so that the data
// path pays no call per lookup.
//
// A reader loads count (acquire), then data (acquire). The writer grows the
// array and publishes data before it raises count, and lowers count before
// it shrinks the array (a shrunk array keeps 256 spare slots), so the count
// a reader saw normally fits the array it loads next; a replaced array stays
// readable until the reader sections open at the resize have ended
// (quiesce.h). A table embedded in a record of another table can be read
// while the writer shifts that record, and then count and data may come
// from two different records: every array therefore carries the number of
// records it holds just in front of it, and a reader never uses a count
// beyond that. Key words are read
// with relaxed atomic loads because the writer may be shifting records in
// place under the search (it moves them with live_move): such a search may
// transiently miss a present record or meet a neighbour twice, but it never
// leaves the array.
#pragma once

#include <cstdint>

#include "quarx.h"
#include "runtime/atomics.h"

// Bytes in front of every record array: the records it has room for.
static const long kTableArrayHead = 16;

// Records the array has room for; 0 for no array. Written before the
// array is published and never changed.
inline long table_room(const char *data) {
    return data == nullptr ? 0 : *reinterpret_cast<const int64_t *>(data - kTableArrayHead);
}

// One consistent look at a table: count first, then the array it fits.
struct table_view {
    char *data;
    int count;
    int recSize;
    int keyWords;  // already raised to at least 1
};

inline table_view table_load(table_head *tab) {
    table_view v;
    v.count = ld_acq(tab->count);
    v.data = static_cast<char *>(ld_acq(tab->data));
    // A branch, not a min(): predicted, it keeps the extra load off the
    // search's chain of dependent loads.
    if (v.count > 0) {
        long room = table_room(v.data);
        if (__builtin_expect(v.count > room, 0)) v.count = (int)room;
    }
    v.recSize = ld_rlx(tab->recSize);
    int w = ld_rlx(tab->keyWords);
    v.keyWords = w < 1 ? 1 : w;
    return v;
}

// Index of the key in the view, or the complement of its insertion point.
// Words compare as signed integers, the first differing word decides.
inline int table_bsearch(const table_view &v, const void *key) {
    if (v.count <= 0) return -1;
    const int32_t *k = static_cast<const int32_t *>(key);
    int lo = 0, hi = v.count - 1;
    while (lo <= hi) {
        int mid = (lo + hi) >> 1;
        int32_t *r = reinterpret_cast<int32_t *>(v.data + (long)mid * v.recSize);
        int i = 0;
        int32_t rw = 0;
        for (; i < v.keyWords; i++) {
            rw = ld_rlx(r[i]);
            if (rw != k[i]) break;
        }
        if (i == v.keyWords) return mid;
        if (rw < k[i]) lo = mid + 1;
        else hi = mid - 1;
    }
    return ~lo;
}

inline int table_search(table_head *tab, const void *key) {
    return table_bsearch(table_load(tab), key);
}

// The stored record of the key, or null. The address is good until the
// writer's next change of this table (plus the grace period for readers).
template <class T = void>
inline T *table_get(table_head *tab, const void *key) {
    table_view v = table_load(tab);
    int i = table_bsearch(v, key);
    if (i < 0) return nullptr;
    return reinterpret_cast<T *>(v.data + (long)i * v.recSize);
}

// Look up a single-word key.
template <class T>
inline T *table_get1(table_head *tab, int32_t k) {
    return table_get<T>(tab, &k);
}

inline int table_count(table_head *tab) { return ld_acq(tab->count); }

// Record i of a table, for walks that re-read count before every step
// (i < table_count(tab)); count is loaded before data, as in a search.
// Null when i lies beyond the array loaded (see above): the walk ends.
inline void *table_at(table_head *tab, int i) {
    char *data = static_cast<char *>(ld_acq(tab->data));
    if (i < 0 || i >= table_room(data)) return nullptr;
    return data + (long)i * ld_rlx(tab->recSize);
}

// Hand a record array (as found in data) back after the grace period.
void table_array_free(void *data, int graceUs);

// Whether a lazily created sub-table exists yet.
inline bool table_ready(table_head *tab) { return ld_acq(tab->data) != nullptr; }
