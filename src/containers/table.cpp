// Sorted record table: the writer's side. Only the command thread calls
// these (the host may call them before it starts any other thread).
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "containers/grace.h"
#include "containers/quiesce.h"
#include "containers/retire.h"
#include "containers/table.h"
#include "runtime/fatal.h"

// A reader that loaded the old array pointer just before a resize finishes
// its search (a few hundred nanoseconds) well within this.
static const int kTableGraceUs = 10000;

// How long the writer waits for the readers to leave the sections they
// were in at the unlink before it hands the memory to the retire list
// instead; normally they are out within microseconds, but one the
// scheduler preempted may take a time slice or more.
static const int kReaderWaitUs = 20000;

void grace_free(void *old, int us) {
    if (old == nullptr) return;
    uint64_t mark = quiesce_mark();
    if (us > 0) usleep(us);
    if (quiesce_wait(mark, kReaderWaitUs)) free(old);
    else retire_marked(old, 0, mark);
    retire_reclaim();
}

// A zeroed array for the given number of records, with that number in
// front of it.
static char *array_new(long recSize, long records) {
    long bytes = recSize * records;
    char *base = static_cast<char *>(qx_calloc(kTableArrayHead + (bytes > 0 ? bytes : 1)));
    *reinterpret_cast<int64_t *>(base) = recSize > 0 ? records : 0;
    return base + kTableArrayHead;
}

static void *array_base(void *data) {
    return data == nullptr ? nullptr : static_cast<char *>(data) - kTableArrayHead;
}

void table_array_free(void *data, int graceUs) { grace_free(array_base(data), graceUs); }

extern "C" QX_API void table_init(table_head *tab, int recSize, int keyWords) {
    st_rlx(tab->recSize, recSize);
    st_rlx(tab->keyWords, keyWords);
    st_rel(tab->count, 0);
    tab->capacity = 1;
    // An array that was there before is not freed: callers initialise a
    // table once, or on a copy whose array belongs to somebody else.
    void *d = array_new(recSize, 1);
    st_rel(tab->data, d);
}

extern "C" QX_API void table_deinit(table_head *tab) {
    st_rlx(tab->recSize, 0);
    st_rlx(tab->keyWords, 0);
    st_rel(tab->count, 0);
    void *d = tab->data;
    st_rel(tab->data, (void *)nullptr);
    // A reader may still be searching it.
    table_array_free(d, 0);
}

extern "C" QX_API int table_find(table_head *tab, void *key) { return table_search(tab, key); }

extern "C" QX_API void table_resize(table_head *tab, int n) {
    int cap = tab->capacity;
    long ncap;
    if (n > cap) ncap = (long)n + 256;
    else if ((long)n + 512 < cap) ncap = (long)n + 256;
    else return;
    if (ncap < 0) return;
    long rs = tab->recSize;
    char *nd = array_new(rs, ncap);
    char *od = static_cast<char *>(tab->data);
    // The count at the moment of the call: the old count when adding, the
    // new one when deleting. Readers may still be bumping counters in the
    // old records, hence the word-wise copy.
    int cnt = tab->count;
    if (cnt > 0 && od != nullptr) live_move(nd, od, cnt * rs);
    // The new array is complete before it becomes visible (release);
    // readers never look at capacity, it follows for the host's benefit.
    st_rel(tab->data, (void *)nd);
    st_rel(tab->capacity, (int)ncap);
    table_array_free(od, kTableGraceUs);
}

extern "C" QX_API void *table_add(table_head *tab, void *record) {
    int i = table_search(tab, record);
    long rs = tab->recSize;
    if (i >= 0) {
        // Overwrite in place, counters included: the address stays valid.
        char *at = static_cast<char *>(tab->data) + i * rs;
        live_move(at, record, rs);
        return at;
    }
    int p = ~i;
    // Grow (and publish) first, then shift, then raise count: a reader that
    // sees the new count also sees an array large enough for it.
    table_resize(tab, tab->count + 1);
    char *d = static_cast<char *>(tab->data);
    int cnt = tab->count;
    live_move(d + (p + 1) * rs, d + p * rs, (cnt - p) * rs);
    live_move(d + p * rs, record, rs);
    st_rel(tab->count, cnt + 1);
    return d + p * rs;
}

extern "C" QX_API void table_del(table_head *tab, void *key) {
    int i = table_search(tab, key);
    if (i < 0) return;
    long rs = tab->recSize;
    char *d = static_cast<char *>(tab->data);
    int cnt = tab->count;
    live_move(d + i * rs, d + (i + 1) * rs, (cnt - i - 1) * rs);
    // Count drops before any shrink, so no reader indexes past the array.
    st_rel(tab->count, cnt - 1);
    table_resize(tab, cnt - 1);
}

// count, data and recSize are read afresh for every record, so a walk
// follows a table that changes under it and never goes past its count.
extern "C" QX_API void table_walk(table_head *tab, qx_walk_fn fn, int arg) {
    for (int i = 0; i < table_count(tab); i++) {
        void *r = table_at(tab, i);
        if (r == nullptr) return;
        fn(r, arg);
    }
}

extern "C" QX_API void hasht_init(table_head *tab, int recSize, int keyWords) {
    table_init(tab, recSize, keyWords);
}

extern "C" QX_API void hasht_deinit(table_head *tab) { table_deinit(tab); }

extern "C" QX_API void *hasht_add(table_head *tab, void *record) { return table_add(tab, record); }

extern "C" QX_API void hasht_del(table_head *tab, void *key) { table_del(tab, key); }

extern "C" QX_API void *hasht_find(table_head *tab, void *key) { return table_get(tab, key); }

extern "C" QX_API void hasht_walk(table_head *tab, qx_walk_fn fn, int arg) { table_walk(tab, fn, arg); }

// A present key wins as it is: neither the caller's embedded descriptor nor
// the stored record is touched, so no sub-table array is allocated for it.
extern "C" QX_API void *hasht_addinited(table_head *tab, void *record, table_head *embedded,
                                        int recSize, int keyWords) {
    table_view v = table_load(tab);
    int i = table_bsearch(v, record);
    if (i >= 0) return v.data + (long)i * v.recSize;
    table_init(embedded, recSize, keyWords);
    return table_add(tab, record);
}
