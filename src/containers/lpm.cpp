// The derived lookup trie: the writer's side (command thread only). The
// prefix tree stays the record of truth: after the tree gained, replaced or
// lost the value of one prefix, the value (or, after a delete, the best
// shorter prefix above it) is read off the tree, and the entries the
// prefix covers are rewritten, as far as no longer prefix holds them.
// Every entry carries the length of its prefix for that decision.
#include "containers/lpm.h"

#include <sys/mman.h>
#include <time.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "base/fatal.h"
#include "quarx.h"
#include "runtime/counters.h"
#include "runtime/quiesce.h"
#include "runtime/retire.h"

uint32_t *lpmGroups;

struct lpm_writer {
    int bits;          // width of the first level
    uint32_t *level;   // the first level (writer's view)
    uint32_t cap;      // entries of the value array
    uint32_t nextIdx;  // indexes from here unused
    std::unordered_map<void *, uint32_t> idxOf;
    std::vector<uint32_t> refs;     // entries that carry each index
    std::vector<uint64_t> freeIdx;  // one bit per index below nextIdx: reusable now
    uint32_t freeHint;              // no reusable index in words below it
};

namespace {

// Whatever a reader may still hold is reused or freed after this long, and
// only once every reader section open at the unlink has ended (a lookup
// holds an entry well under a microsecond, unless it is preempted).
const int kGraceUs = 1000;

// Widths of the first level by the number of distinct values the trie
// holds: up at the first figure, down again below the second.
const long kWideAt = 512, kNarrowBelow = 128;
const long kDirAt = 8192, kUndirBelow = 2048;
const uint32_t kFirstCap = 16;

long liveBytes;

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// ------------------------------------------------------------ groups
//
// One range of address space for the groups of all tries, made usable
// 2 MiB at a time. Groups are handed out lowest number first, so that
// memory stays dense and whole runs of 64 groups (64 KiB) fall free as
// tables shrink; such a run goes back to the kernel.

const long kGroupBytes = kLpmGroup * (long)sizeof(uint32_t);
const long kReserveGroups = kLpmMaxGroups;  // 16 GiB of address space
const long kCommitGroups = 2048;            // 2 MiB
long committedGroups;
std::vector<uint64_t> freeBits;  // one bit per committed group: free
long freeHint;                   // no free group in words below it

bool reserve_groups() {
    if (lpmGroups != nullptr) return true;
    void *p =
        mmap(nullptr, kReserveGroups * kGroupBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    lpmGroups = static_cast<uint32_t *>(p);
    return true;
}

uint32_t *group_w(uint32_t e) { return lpmGroups + (e ^ 1); }

// A group number, or -1 when the range is used up.
long group_alloc() {
    if (!reserve_groups()) return -1;
    long w = freeHint;
    while (w < (long)freeBits.size() && freeBits[w] == 0) w++;
    if (w == (long)freeBits.size()) {
        if (committedGroups + kCommitGroups > kReserveGroups) return -1;
        char *at = reinterpret_cast<char *>(lpmGroups) + committedGroups * kGroupBytes;
        if (mprotect(at, kCommitGroups * kGroupBytes, PROT_READ | PROT_WRITE) != 0) return -1;
        madvise(at, kCommitGroups * kGroupBytes, MADV_HUGEPAGE);
        committedGroups += kCommitGroups;
        freeBits.resize(committedGroups / 64, ~0ull);
    }
    freeHint = w;
    int b = __builtin_ctzll(freeBits[w]);
    freeBits[w] &= ~(1ull << b);
    liveBytes += kGroupBytes;
    return w * 64 + b;
}

// Small groups are carved 16 to a group and never merged back: a table
// that shrinks keeps its small groups' memory for the next ones.
std::vector<uint32_t> freeUnits;

// A unit number, or -1 when the range is used up.
long unit_alloc() {
    if (freeUnits.empty()) {
        long g = group_alloc();
        if (g < 0) return -1;
        liveBytes -= kGroupBytes;
        for (int i = kLpmGroup / kLpmSmall - 1; i >= 0; i--)
            freeUnits.push_back((uint32_t)(g * (kLpmGroup / kLpmSmall) + i));
    }
    uint32_t u = freeUnits.back();
    freeUnits.pop_back();
    liveBytes += kLpmSmall * (long)sizeof(uint32_t);
    return u;
}

void unit_release([[maybe_unused]] uint32_t u) {
#if !defined(__SANITIZE_THREAD__)
    freeUnits.push_back(u);
#endif
}

void group_release([[maybe_unused]] uint32_t g) {
#if defined(__SANITIZE_THREAD__)
    // The sanitizer sees no grace period: nothing a reader might hold is
    // reused in its builds.
#else
    long w = g / 64;
    freeBits[w] |= 1ull << (g % 64);
    if (w < freeHint) freeHint = w;
    if (freeBits[w] == ~0ull)
        madvise(reinterpret_cast<char *>(lpmGroups) + w * 64 * kGroupBytes, 64 * kGroupBytes, MADV_DONTNEED);
#endif
}

// ------------------------------------------------------------ grace periods
//
// Groups and value indexes are not memory of their own that retire.h could
// free: they wait here, in unlink order, and go back to their free lists.

struct waiting {
    lpm_fib *f;   // the index's trie; null for a group
    uint32_t id;  // an index, or the extension entry of a group
    int64_t due;
    uint64_t mark;
    bool small;  // a group of 16 entries
};
// A ring that doubles when full; it holds about one grace period's worth.
std::vector<waiting> ring;
size_t ringHead, ringCount;
int64_t nextLook;

void wait_grace(lpm_fib *f, uint32_t id, bool small = false) {
    if (ringCount == ring.size()) {
        std::vector<waiting> bigger(ring.empty() ? 1024 : 2 * ring.size());
        for (size_t i = 0; i < ringCount; i++) bigger[i] = ring[(ringHead + i) % ring.size()];
        ring.swap(bigger);
        ringHead = 0;
    }
    ring[(ringHead + ringCount++) % ring.size()] = {f, id, now_ns() + kGraceUs * 1000l, quiesce_mark(), small};
}

// Not called in a ThreadSanitizer build, which never reuses an index.
[[maybe_unused]] void index_free(lpm_fib *f, uint32_t idx);

void reclaim() {
    if (ringCount == 0) return;
    int64_t now = now_ns();
    if (ring[ringHead].due > now || now < nextLook) return;
    // A look at the readers costs a system call: at most one per 200 us.
    nextLook = now + 200000;
    uint64_t oldest = quiesce_oldest();
    while (ringCount > 0 && ring[ringHead].due <= now && ring[ringHead].mark < oldest) {
        waiting q = ring[ringHead];
        ringHead = (ringHead + 1) % ring.size();
        ringCount--;
        if (q.f == nullptr) {
            if (q.small) unit_release(lpm_unit_of(q.id));
            else group_release(lpm_ext_group(q.id));
        } else {
#if !defined(__SANITIZE_THREAD__)
            index_free(q.f, q.id);
#endif
        }
    }
}

// ------------------------------------------------------------ value indexes

// Memory (zeroed if asked); past 1 MiB on huge pages of its own: a lookup in a large
// table reads one entry of the first level and one of the value array, at
// random, and should not pay a page walk for either.
void *big_alloc(long bytes, long align, bool zero) {
    const long huge = 2l << 20;
    if (bytes >= huge / 2) align = huge;
    void *p = align <= 16 ? malloc(bytes) : aligned_alloc(align, (bytes + align - 1) / align * align);
    if (p == nullptr) qx_fatal("error allocating memory");
    if (align == huge) madvise(p, bytes, MADV_HUGEPAGE);
    if (zero) memset(p, 0, bytes);
    liveBytes += bytes;
    return p;
}

void **vals_alloc(uint32_t cap) { return static_cast<void **>(big_alloc(cap * (long)sizeof(void *), 16, true)); }

// Hot entries on whole cache lines.
lpm_hot *hot_alloc(uint32_t cap) { return static_cast<lpm_hot *>(big_alloc(cap * (long)sizeof(lpm_hot), 64, true)); }

void vals_drop(void **v, lpm_hot *h, uint32_t cap) {
    liveBytes -= cap * (long)(sizeof(void *) + sizeof(lpm_hot));
    retire_later(v, kGraceUs);
    retire_later(h, kGraceUs);
}

// Copies of the value and hot arrays with room for cap entries, published
// whole.
void vals_resize(lpm_fib *f, uint32_t cap) {
    lpm_writer *w = f->w;
    uint32_t keep = cap < w->cap ? cap : w->cap;
    void **nv = vals_alloc(cap);
    memcpy(nv, f->vals, keep * sizeof(void *));
    lpm_hot *nh = hot_alloc(cap);
    memcpy(nh, f->hot, keep * sizeof(lpm_hot));
    void **old = f->vals;
    lpm_hot *oldHot = f->hot;
    st_rel(f->vals, nv);
    st_rel(f->hot, nh);
    vals_drop(old, oldHot, w->cap);
    w->cap = cap;
}

// The hot entry of a value record: its action and next hop, and its
// counter slot once the writer holds the slot words of its packets and
// bytes (a packet counts there without reading the record).
lpm_hot hot_of(const lpm_layout *lay, void *v) {
    lpm_hot h{};
    if (lay == nullptr) return h;
    const char *r = static_cast<const char *>(v);
    memcpy(&h.cmd, r + lay->cmd, sizeof h.cmd);
    memcpy(&h.nexthop, r + lay->nexthop, sizeof h.nexthop);
    h.known = 1;
    h.slot = counted_claimPair(v, (unsigned)lay->packets, (unsigned)lay->bytes);
    return h;
}

// Indexes are handed out lowest first, so that the values of a table that
// shrank gather at the bottom: once the top three quarters of the array are
// unused it is replaced by one half its size.
[[maybe_unused]] void index_free(lpm_fib *f, uint32_t idx) {
    lpm_writer *w = f->w;
    w->freeIdx[idx / 64] |= 1ull << (idx % 64);
    if (idx / 64 < w->freeHint) w->freeHint = idx / 64;
    while (w->nextIdx > 1) {
        uint32_t top = w->nextIdx - 1;
        if (((w->freeIdx[top / 64] >> (top % 64)) & 1) == 0) break;
        w->freeIdx[top / 64] &= ~(1ull << (top % 64));
        w->nextIdx = top;
    }
    while (w->cap > kFirstCap && w->nextIdx <= w->cap / 4) {
        vals_resize(f, w->cap / 2);
        w->refs.resize(w->cap);
        w->refs.shrink_to_fit();
        w->freeIdx.resize((w->cap + 63) / 64);
        w->freeIdx.shrink_to_fit();
    }
}

uint32_t index_take(lpm_writer *w) {
    for (uint32_t i = w->freeHint; i < w->freeIdx.size(); i++)
        if (w->freeIdx[i] != 0) {
            w->freeHint = i;
            int b = __builtin_ctzll(w->freeIdx[i]);
            w->freeIdx[i] &= ~(1ull << b);
            return i * 64 + (uint32_t)b;
        }
    w->freeHint = (uint32_t)w->freeIdx.size();
    return w->nextIdx++;
}

void set_top(lpm_fib *f, uint32_t *level, int bits, uintptr_t flags) {
    st_rel(f->top, reinterpret_cast<uintptr_t>(level) | (uintptr_t)(32 - bits) | flags);
}

void disable(lpm_fib *f) {
    f->usable = 0;
    st_rel(f->maxLen, kLpmGivenUp);
    set_top(f, f->w->level, f->w->bits, (f->top & kLpmLong) | kLpmOff);
}

// The index of a value record, numbered now if the trie had none for it;
// 0 for null, or when the trie has run out of indexes.
uint32_t index_of(lpm_fib *f, void *v) {
    if (v == nullptr) return 0;
    lpm_writer *w = f->w;
    auto it = w->idxOf.find(v);
    if (it != w->idxOf.end()) return it->second;
    uint32_t idx = index_take(w);
    if (idx > kLpmMaxIdx) {
        disable(f);
        return 0;
    }
    if (idx >= w->cap) {
        vals_resize(f, w->cap * 2);
        w->refs.resize(w->cap, 0);
        w->freeIdx.resize((w->cap + 63) / 64, 0);
    }
    // In the arrays before any entry carries the index.
    lpm_hot h = hot_of(f->layout, v);
    lpm_hot &to = f->hot[idx];
    st_rlx(to.slot, h.slot);
    st_rlx(to.cmd, h.cmd);
    st_rlx(to.nexthop, h.nexthop);
    st_rlx(to.known, h.known);
    st_rel(f->vals[idx], v);
    w->refs[idx] = 0;
    w->idxOf.emplace(v, idx);
    return idx;
}

// No entry carries the index any more: it may be handed out again once the
// readers that could have loaded one of those entries have left.
void index_drop(lpm_fib *f, uint32_t idx) {
    lpm_writer *w = f->w;
    w->idxOf.erase(f->vals[idx]);
    wait_grace(f, idx);
}

void ref(lpm_fib *f, uint32_t e, uint32_t n = 1) {
    if (!lpm_is_ext(e) && lpm_leaf_idx(e) != 0) f->w->refs[lpm_leaf_idx(e)] += n;
}

void unref(lpm_fib *f, uint32_t e) {
    if (lpm_is_ext(e)) return;
    uint32_t idx = lpm_leaf_idx(e);
    if (idx != 0 && --f->w->refs[idx] == 0) index_drop(f, idx);
}

// Every entry change goes through here: the new leaf's index is counted
// before the store, the old one's after it.
void put(lpm_fib *f, uint32_t *slot, uint32_t e) {
    uint32_t old = *slot;
    if (old == e) return;
    ref(f, e);
    st_rel(*slot, e);
    unref(f, old);
}

// ------------------------------------------------------------ groups of entries

// Entries of the group that starts at depth d.
int span_at(int d) { return 1 << lpm_stride(d); }

// A complete group at depth d holding a copy of its entries (all src[0]
// when same), not yet reachable: its extension entry, or 0 when none is
// left (the trie is then given up).
uint32_t group_new(lpm_fib *f, const uint32_t *src, bool same, int d) {
    int n = span_at(d);
    long id = n == kLpmGroup ? group_alloc() : unit_alloc();
    if (id < 0) {
        disable(f);
        return 0;
    }
    uint32_t e = n == kLpmGroup ? lpm_ext((uint32_t)id) : lpm_ext_unit((uint32_t)id);
    uint32_t *p = group_w(e);
    for (int i = 0; i < n; i++) {
        p[i] = same ? src[0] : src[i];
        ref(f, p[i]);
    }
    return e;
}

// An unlinked group at depth d: its leaves stop counting, its number waits.
void group_drop(lpm_fib *f, uint32_t e, int d) {
    int n = span_at(d);
    uint32_t *p = group_w(e);
    for (int i = 0; i < n; i++) unref(f, p[i]);
    liveBytes -= n * (long)sizeof(uint32_t);
    wait_grace(nullptr, e, n != kLpmGroup);
}

bool uniform_leaves(const uint32_t *p, int n) {
    for (int i = 1; i < n; i++)
        if (p[i] != p[0]) return false;
    return !lpm_is_ext(p[0]);
}

// ------------------------------------------------------------ updates

int key_bit(const uint32_t *k, int i) { return (k[1 + (i >> 5)] >> (31 - (i & 31))) & 1; }

uint32_t key_bits(const uint32_t *k, int from, int count) {
    uint32_t s = 0;
    for (int i = from; i < from + count; i++) s = (s << 1) | (uint32_t)key_bit(k, i);
    return s;
}

struct change {
    const uint32_t *key;
    int len;
    uint32_t leaf;  // what the covered entries become
    bool add;       // add: entries of prefixes up to len; delete: of len exactly
};

bool takes(const change &c, uint32_t e) {
    int l = lpm_leaf_len(e);
    return c.add ? l <= c.len : l == c.len;
}

// An entry wholly inside the prefix, and everything below it (its group,
// if any, starts at depth d).
void cover(lpm_fib *f, uint32_t *slot, const change &c, int d) {
    uint32_t e = *slot;
    if (lpm_is_ext(e)) {
        uint32_t *g = group_w(e);
        int n = span_at(d);
        for (int i = 0; i < n; i++) cover(f, g + i, c, d + lpm_stride(d));
    } else if (takes(c, e)) {
        put(f, slot, c.leaf);
    }
}

// The entries E of stride s, at depth d, that the prefix reaches.
void apply(lpm_fib *f, uint32_t *E, int d, int s, const change &c) {
    if (c.len <= d + s) {
        uint32_t n = 1u << (d + s - c.len);
        uint32_t first = key_bits(c.key, d, c.len - d) << (d + s - c.len);
        for (uint32_t i = 0; i < n; i++) cover(f, E + first + i, c, d + s);
        return;
    }
    uint32_t *slot = E + key_bits(c.key, d, s);
    uint32_t e = *slot;
    int below = d + s;
    if (!lpm_is_ext(e)) {
        // Nothing longer was stored below a leaf: a delete has nothing to
        // do. An add builds the group (and any below it) before it links it.
        if (!c.add) return;
        uint32_t ne = group_new(f, &e, true, below);
        if (ne == 0) return;
        apply(f, group_w(ne), below, lpm_stride(below), c);
        put(f, slot, ne);
        return;
    }
    uint32_t *g = group_w(e);
    apply(f, g, below, lpm_stride(below), c);
    // A group left with one answer goes: the entry above takes it.
    if (!c.add && uniform_leaves(g, span_at(below))) {
        put(f, slot, g[0]);
        group_drop(f, e, below);
    }
}

// ------------------------------------------------------------ first level

// 1 KiB aligned: the top word's tags sit in the low bits of its address.
// Not zeroed when the caller writes every entry (a switch of width).
uint32_t *level_alloc(int bits, bool zero) {
    return static_cast<uint32_t *>(big_alloc((1l << bits) * (long)sizeof(uint32_t), 1024, zero));
}

// The new level is complete before one store publishes it; lookups under
// way finish in the old one, whose leaves stop counting only afterwards.
void level_publish(lpm_fib *f, uint32_t *nl, int bits) {
    lpm_writer *w = f->w;
    uint32_t *old = w->level;
    int oldBits = w->bits;
    set_top(f, nl, bits, f->top & (kLpmLong | kLpmOff));
    w->level = nl;
    w->bits = bits;
    for (long i = 0; i < 1l << oldBits; i++) unref(f, old[i]);
    liveBytes -= (1l << oldBits) * (long)sizeof(uint32_t);
    retire_later(old, kGraceUs);
}

// 8 bits wider: each entry becomes 256, a leaf repeated or the contents of
// its group, which goes (the groups below are shared as they are).
void widen(lpm_fib *f) {
    lpm_writer *w = f->w;
    uint32_t *old = w->level;
    uint32_t *nl = level_alloc(w->bits + kLpmStride, false);
    for (long i = 0; i < 1l << w->bits; i++) {
        uint32_t e = old[i], *to = nl + i * kLpmGroup;
        if (!lpm_is_ext(e)) {
            std::fill_n(to, kLpmGroup, e);
            ref(f, e, kLpmGroup);
            continue;
        }
        memcpy(to, group_w(e), kGroupBytes);
        for (int j = 0; j < kLpmGroup; j++) ref(f, to[j]);
    }
    int oldBits = w->bits;
    level_publish(f, nl, oldBits + kLpmStride);
    for (long i = 0; i < 1l << oldBits; i++)
        if (lpm_is_ext(old[i])) group_drop(f, old[i], oldBits);
}

// 8 bits narrower: each run of 256 entries becomes one, a leaf where they
// all agree, else a new group holding them.
void narrow(lpm_fib *f) {
    lpm_writer *w = f->w;
    uint32_t *old = w->level;
    int bits = w->bits - kLpmStride;
    uint32_t *nl = level_alloc(bits, false);
    for (long i = 0; i < 1l << bits; i++) {
        const uint32_t *run = old + i * kLpmGroup;
        if (uniform_leaves(run, kLpmGroup)) {
            nl[i] = run[0];
            ref(f, run[0]);
            continue;
        }
        uint32_t ne = group_new(f, run, false, bits);
        if (ne == 0) {
            // Given up: lookups walk the tree from now on.
            liveBytes -= (1l << bits) * (long)sizeof(uint32_t);
            free(nl);
            return;
        }
        nl[i] = ne;
    }
    level_publish(f, nl, bits);
}

void resize(lpm_fib *f) {
    lpm_writer *w = f->w;
    long n = (long)w->idxOf.size();
    if (w->bits == 8 && n >= kWideAt) widen(f);
    else if (w->bits == 16 && n >= kDirAt && f->maxLen <= 32) widen(f);
    else if (w->bits == 24 && n < kUndirBelow) narrow(f);
    else if (w->bits == 16 && n < kNarrowBelow) narrow(f);
}

}  // namespace

void lpm_init(lpm_fib *f, const lpm_layout *layout) {
    lpm_writer *w = new lpm_writer();
    w->bits = 8;
    w->level = level_alloc(8, true);
    w->cap = kFirstCap;
    w->nextIdx = 1;
    w->refs.assign(kFirstCap, 0);
    w->freeIdx.assign((kFirstCap + 63) / 64, 0);
    w->freeHint = 0;
    f->w = w;
    f->vals = vals_alloc(kFirstCap);
    f->hot = hot_alloc(kFirstCap);
    f->layout = layout;
    set_top(f, w->level, 8, 0);
    f->maxLen = 0;
    f->usable = 1;
}

void lpm_update(lpm_fib *f, tree_head *tree, const uint32_t *key, bool added) {
    int len = (int)key[0];
    // The default lives in the tree head; prefixes beyond 128 bits are
    // never reached by a lookup the trie serves.
    if (!f->usable || len <= 0 || len > 128) return;
    reclaim();
    if (added && len > f->maxLen) st_rel(f->maxLen, (int32_t)len);
    // Once in a trie's life, before the first prefix longer than 32 bits:
    // 32-bit lookups stop using it. One already under way may still meet
    // the new prefix's groups below 32 bits; it stops at the key's end and
    // gets the default.
    if (added && len > 32 && (f->top & kLpmLong) == 0)
        set_top(f, f->w->level, f->w->bits, (f->top & kLpmOff) | kLpmLong);
    // The prefix's own value now, and the best one above it.
    const tree_node *b = &tree->root;
    void *above = nullptr;
    int aboveLen = 0;
    for (int i = 0; i < len && b != nullptr; i++) {
        b = key_bit(key, i) ? b->one : b->zero;
        if (b != nullptr && i + 1 < len && b->value != nullptr) {
            above = b->value;
            aboveLen = i + 1;
        }
    }
    void *v = b != nullptr ? b->value : nullptr;
    change c;
    c.key = key;
    c.len = len;
    c.add = v != nullptr;
    uint32_t idx = c.add ? index_of(f, v) : index_of(f, above);
    if (!f->usable) return;
    c.leaf = c.add ? lpm_leaf(idx, len) : lpm_leaf(idx, idx != 0 ? aboveLen : 0);
    lpm_writer *w = f->w;
    apply(f, w->level, 0, w->bits, c);
    // A value that no entry took (its prefix lies under longer ones) is not
    // kept.
    if (idx != 0 && w->refs[idx] == 0) index_drop(f, idx);
    if (f->usable) resize(f);
}

long lpm_bytes() { return liveBytes; }

int lpm_top_bits(lpm_fib *f) { return f->w->bits; }

void lpm_reclaim() {
    nextLook = 0;
    reclaim();
}
