// Sorted record table: readers' side. The search is inline so that the data
// path pays no call per lookup.
//
// Readers load count, then data (both acquire). The writer grows the array
// and publishes data before raising count, and lowers count before it
// shrinks, so the count a reader saw always fits the array it then loads;
// an old array stays readable for the 10 ms grace period after a resize.
#pragma once

#include <cstdint>

#include "quarx.h"
#include "runtime/atomics.h"

inline int table_keywords(const table_head *tab) {
    int w = ld_rlx(const_cast<table_head *>(tab)->keyWords);
    return w < 1 ? 1 : w;
}

// Index of the key, or the complement of its insertion point.
inline int table_search(table_head *tab, const void *key) {
    int cnt = ld_acq(tab->count);
    if (cnt <= 0) return -1;
    const char *data = static_cast<const char *>(ld_acq(tab->data));
    int rs = ld_rlx(tab->recSize);
    int w = table_keywords(tab);
    const int32_t *k = static_cast<const int32_t *>(key);
    int lo = 0, hi = cnt - 1;
    while (lo <= hi) {
        int mid = (lo + hi) >> 1;
        const int32_t *r = reinterpret_cast<const int32_t *>(data + (long)mid * rs);
        int i = 0;
        for (; i < w; i++) {
            if (r[i] != k[i]) break;
        }
        if (i == w) return mid;
        if (r[i] < k[i]) lo = mid + 1;
        else hi = mid - 1;
    }
    return ~lo;
}

// The stored record of the key, or null.
template <class T = void>
inline T *table_get(table_head *tab, const void *key) {
    int cnt = ld_acq(tab->count);
    if (cnt <= 0) return nullptr;
    char *data = static_cast<char *>(ld_acq(tab->data));
    int rs = ld_rlx(tab->recSize);
    int w = table_keywords(tab);
    const int32_t *k = static_cast<const int32_t *>(key);
    int lo = 0, hi = cnt - 1;
    while (lo <= hi) {
        int mid = (lo + hi) >> 1;
        int32_t *r = reinterpret_cast<int32_t *>(data + (long)mid * rs);
        int i = 0;
        for (; i < w; i++) {
            if (r[i] != k[i]) break;
        }
        if (i == w) return reinterpret_cast<T *>(r);
        if (r[i] < k[i]) lo = mid + 1;
        else hi = mid - 1;
    }
    return nullptr;
}

// Record i of a table; for walks that re-read count each step.
inline void *table_at(table_head *tab, int i) {
    char *data = static_cast<char *>(ld_acq(tab->data));
    return data + (long)i * ld_rlx(tab->recSize);
}

inline int table_count(table_head *tab) { return ld_acq(tab->count); }

// Whether a lazily created sub-table exists yet.
inline bool table_ready(table_head *tab) { return ld_acq(tab->data) != nullptr; }

// Look up a single-word key.
template <class T>
inline T *table_get1(table_head *tab, int32_t k) {
    return table_get<T>(tab, &k);
}
