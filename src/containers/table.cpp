// Sorted record table: the writer's side. Only the command thread calls
// these (the host may call them before it starts any other thread).
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "containers/table.h"
#include "runtime/fatal.h"

// A reader may still hold the old array for this long after a resize.
static const int kTableGraceUs = 10000;

extern "C" QX_API void table_init(table_head *tab, int recSize, int keyWords) {
    tab->recSize = recSize;
    tab->keyWords = keyWords;
    st_rel(tab->count, 0);
    tab->capacity = 1;
    void *d = qx_calloc(recSize > 0 ? recSize : 1);
    st_rel(tab->data, d);
}

extern "C" QX_API void table_deinit(table_head *tab) {
    tab->recSize = 0;
    tab->keyWords = 0;
    st_rel(tab->count, 0);
    void *d = tab->data;
    st_rel(tab->data, (void *)nullptr);
    free(d);
}

extern "C" QX_API int table_find(table_head *tab, void *key) { return table_search(tab, key); }

extern "C" QX_API void table_resize(table_head *tab, int n) {
    int cap = tab->capacity;
    int ncap;
    if (n > cap) ncap = n + 256;
    else if (n + 512 < cap) ncap = n + 256;
    else return;
    if (ncap < 0) return;
    long rs = tab->recSize;
    char *nd = static_cast<char *>(qx_calloc(ncap * rs > 0 ? ncap * rs : 1));
    char *od = static_cast<char *>(tab->data);
    int cnt = tab->count;
    if (cnt > 0 && od != nullptr) memcpy(nd, od, cnt * rs);
    // The new array is complete before it becomes visible; capacity follows.
    st_rel(tab->data, (void *)nd);
    st_rel(tab->capacity, ncap);
    usleep(kTableGraceUs);
    free(od);
}

extern "C" QX_API void *table_add(table_head *tab, void *record) {
    int i = table_search(tab, record);
    long rs = tab->recSize;
    if (i >= 0) {
        char *at = static_cast<char *>(tab->data) + i * rs;
        memcpy(at, record, rs);
        return at;
    }
    int p = ~i;
    // Grow (and publish) first, then shift, then raise count: a reader that
    // sees the new count also sees an array large enough for it.
    table_resize(tab, tab->count + 1);
    char *d = static_cast<char *>(tab->data);
    int cnt = tab->count;
    memmove(d + (p + 1) * rs, d + p * rs, (cnt - p) * rs);
    memcpy(d + p * rs, record, rs);
    st_rel(tab->count, cnt + 1);
    return d + p * rs;
}

extern "C" QX_API void table_del(table_head *tab, void *key) {
    int i = table_search(tab, key);
    if (i < 0) return;
    long rs = tab->recSize;
    char *d = static_cast<char *>(tab->data);
    int cnt = tab->count;
    memmove(d + i * rs, d + (i + 1) * rs, (cnt - i - 1) * rs);
    // Count drops before any shrink so readers never index past the array.
    st_rel(tab->count, cnt - 1);
    table_resize(tab, cnt - 1);
}

extern "C" QX_API void table_walk(table_head *tab, qx_walk_fn fn, int arg) {
    for (int i = 0; i < ld_acq(tab->count); i++) fn(table_at(tab, i), arg);
}

extern "C" QX_API void hasht_init(table_head *tab, int recSize, int keyWords) {
    table_init(tab, recSize, keyWords);
}

extern "C" QX_API void hasht_deinit(table_head *tab) { table_deinit(tab); }

extern "C" QX_API void *hasht_add(table_head *tab, void *record) { return table_add(tab, record); }

extern "C" QX_API void hasht_del(table_head *tab, void *key) { table_del(tab, key); }

extern "C" QX_API void *hasht_find(table_head *tab, void *key) { return table_get(tab, key); }

extern "C" QX_API void hasht_walk(table_head *tab, qx_walk_fn fn, int arg) { table_walk(tab, fn, arg); }

extern "C" QX_API void *hasht_addinited(table_head *tab, void *record, table_head *embedded,
                                        int recSize, int keyWords) {
    int i = table_search(tab, record);
    if (i >= 0) return static_cast<char *>(tab->data) + (long)i * tab->recSize;
    table_init(embedded, recSize, keyWords);
    return table_add(tab, record);
}
