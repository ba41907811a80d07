// The derived lookup trie: the writer's side (command thread only). Every
// change is computed from the prefix tree itself, which stays the record
// of truth: after the tree gained or lost the value of one prefix, the one
// node whose 6 bits hold that prefix's length gets a fresh value block
// read off the tree (or, for a prefix no longer than the direct level of a
// large tree, the direct entries it covers are read off the tree again);
// nodes are created on the way down to it (add) or pruned on the way up
// when they no longer lead anywhere (delete). A tree moves to a direct
// level once, when it grows past a size, and keeps it.
#include "containers/lpm.h"

#include <cstring>
#include <sys/mman.h>

#include "containers/retire.h"
#include "containers/slab.h"
#include "quarx.h"
#include "runtime/fatal.h"

namespace {

// Replaced blocks are freed after the tree's own grace period, and only
// once every reader section open at the replacement has ended (a lookup
// holds a block well under a microsecond, unless it is preempted). The
// wait costs memory only, never the writer's time.
const int kBlockGraceUs = 1000;
// Trees with this many prefixes get the direct first level of 18 bits
// (6 MiB); trees of IPv4 width with this many, the one of 24 bits
// (128 MiB; a lookup of a /24 or shorter is then one memory access).
const long kLargeAt = 4096;
const long kDirAt = 131072;
const long kTopEntries = 1l << kLpmTopBits;
const long kDirEntries = 1l << kLpmDirBits;

long liveBytes;

long vals_size(int runs) { return (long)sizeof(lpm_vals) + runs * (long)sizeof(void *); }
long kids_size(int nodes) { return (long)sizeof(lpm_kids) + nodes * (long)sizeof(lpm_node); }

// The empty blocks every new node starts with; shared, never freed.
lpm_vals *no_vals() {
    static lpm_vals *b = [] {
        lpm_vals *v = static_cast<lpm_vals *>(qx_calloc(vals_size(1)));
        v->bits = 1;
        return v;
    }();
    return b;
}

lpm_kids *no_kids() {
    static lpm_kids *b = static_cast<lpm_kids *>(qx_calloc(kids_size(0)));
    return b;
}

void drop_vals(lpm_vals *b) {
    if (b == no_vals()) return;
    liveBytes -= vals_size(lpm_popc(b->bits));
    retire_later(b, kBlockGraceUs);
}

void drop_kids(lpm_kids *b) {
    if (b == no_kids()) return;
    liveBytes -= kids_size(lpm_popc(b->bits));
    retire_later(b, kBlockGraceUs);
}

// Key bit i (0 = most significant bit of word 1).
int key_bit(const uint32_t *k, int i) { return (k[1 + (i >> 5)] >> (31 - (i & 31))) & 1; }

unsigned key_bits(const uint32_t *k, int len, int from, int count) {
    unsigned s = 0;
    for (int i = from; i < from + count; i++) s = (s << 1) | (i < len ? key_bit(k, i) : 0);
    return s;
}

const tree_node *tree_down(const tree_node *b, const uint32_t *k, int from, int count) {
    for (int i = from; i < from + count; i++) b = key_bit(k, i) ? b->one : b->zero;
    return b;
}

// The value of every slot of a node from the tree below the node's own
// tree node b (r bits below it so far): the deepest value on each slot's
// path within the node's 6 bits. A path that ends early leaves its best
// value to the whole range it would have split.
void fill(const tree_node *b, int r, int s0, void *best, void **out) {
    if (r > 0 && b->value != nullptr) best = b->value;
    if (r == 6) {
        out[s0] = best;
        return;
    }
    int half = 32 >> r;
    const tree_node *kid[2] = {b->zero, b->one};
    for (int i = 0; i < 2; i++) {
        int at = s0 + i * half;
        if (kid[i] != nullptr) fill(kid[i], r + 1, at, best, out);
        else
            for (int s = at; s < at + half; s++) out[s] = best;
    }
}

void expand(const lpm_vals *vb, void **slot) {
    for (int s = 0, r = -1; s < 64; s++) {
        if ((vb->bits >> s) & 1) r++;
        slot[s] = vb->v[r];
    }
}

// Publish a value block for n with these slot values and kid hint, unless
// it holds exactly that already.
void put_vals(lpm_node *n, void *const *slot, uint64_t hint) {
    uint64_t bits = 1;
    int runs = 1;
    for (int s = 1; s < 64; s++)
        if (slot[s] != slot[s - 1]) {
            bits |= 1ull << s;
            runs++;
        }
    lpm_vals *old = n->vals;
    if (old->bits == bits && old->kids == hint) {
        bool same = true;
        for (int s = 0, r = 0; s < 64 && same; s++)
            if ((bits >> s) & 1) same = old->v[r++] == slot[s];
        if (same) return;
    }
    lpm_vals *nb;
    if (runs == 1 && slot[0] == nullptr && hint == 0) {
        nb = no_vals();
    } else {
        nb = static_cast<lpm_vals *>(slab_alloc(vals_size(runs)));
        nb->bits = bits;
        nb->kids = hint;
        for (int s = 0, r = 0; s < 64; s++)
            if ((bits >> s) & 1) nb->v[r++] = slot[s];
        liveBytes += vals_size(runs);
    }
    // The block is complete before a reader can reach it.
    st_rel(n->vals, nb);
    drop_vals(old);
}

void put_hint(lpm_node *n, uint64_t hint) {
    void *slot[64];
    expand(n->vals, slot);
    put_vals(n, slot, hint);
}

// Replace n's kid block by a copy with slot s added (an empty node) or
// removed.
void kids_change(lpm_node *n, unsigned s, bool add) {
    lpm_kids *old = n->kids;
    uint64_t bits = add ? old->bits | (1ull << s) : old->bits & ~(1ull << s);
    int cnt = lpm_popc(bits);
    lpm_kids *nb;
    if (cnt == 0) {
        nb = no_kids();
    } else {
        nb = static_cast<lpm_kids *>(slab_alloc(kids_size(cnt)));
        nb->bits = bits;
        lpm_node *src = old->n(), *dst = nb->n();
        for (unsigned t = 0; t < 64; t++) {
            bool had = (old->bits >> t) & 1, has = (bits >> t) & 1;
            if (has) *dst++ = had ? *src : lpm_node{no_kids(), no_vals()};
            if (had) src++;
        }
        liveBytes += kids_size(cnt);
    }
    st_rel(n->kids, nb);
    drop_kids(old);
}

// The kid is in its kid block before the hint shows it, and leaves the hint
// before it leaves the block.
void add_kid(lpm_node *n, unsigned s) {
    kids_change(n, s, true);
    put_hint(n, n->kids->bits);
}

void remove_kid(lpm_node *n, unsigned s) {
    put_hint(n, n->kids->bits & ~(1ull << s));
    kids_change(n, s, false);
}

lpm_node *kid_at(lpm_kids *kb, unsigned s) {
    return kb->n() + (lpm_popc(kb->bits & ((2ull << s) - 1)) - 1);
}

void refresh_vals(lpm_node *n, const tree_node *b) {
    void *slot[64];
    fill(b, 0, 0, nullptr, slot);
    put_vals(n, slot, n->kids->bits);
}

// ------------------------------------------------------- direct levels

// The best prefix of up to Bits bits for every direct entry below tree node
// b, which sits at depth d on the path idx; set(entry, value) stores it.
template <int Bits, class Set>
void fill_direct(const tree_node *b, int d, long idx, void *best, const Set &set) {
    if (b->value != nullptr) best = b->value;
    if (d == Bits) {
        set(idx, best);
        return;
    }
    const tree_node *kid[2] = {b->zero, b->one};
    for (int i = 0; i < 2; i++) {
        long sub = 2 * idx + i;
        if (kid[i] != nullptr) {
            fill_direct<Bits>(kid[i], d + 1, sub, best, set);
        } else {
            int rest = Bits - d - 1;
            for (long e = sub << rest; e < (sub + 1) << rest; e++) set(e, best);
        }
    }
}

// Read the entries of a prefix of len bits (len at most Bits) off the tree
// again, starting from the best of its ancestors.
template <int Bits, class Set>
void refill_direct(const tree_node *root, const uint32_t *key, int len, const Set &set) {
    const tree_node *b = root;
    void *best = nullptr;
    for (int i = 0; i < len; i++) {
        b = key_bit(key, i) ? b->one : b->zero;
        if (i + 1 < len && b->value != nullptr) best = b->value;
    }
    fill_direct<Bits>(b, len, (long)key_bits(key, len, 0, len), best, set);
}

template <int Bits, class Set>
void fill_all(const tree_node *root, const Set &set) {
    if (root->zero != nullptr) fill_direct<Bits>(root->zero, 1, 0, nullptr, set);
    else for (long e = 0; e < 1l << (Bits - 1); e++) set(e, nullptr);
    if (root->one != nullptr) fill_direct<Bits>(root->one, 1, 1, nullptr, set);
    else for (long e = 1l << (Bits - 1); e < 1l << Bits; e++) set(e, nullptr);
}

void set_top(lpm_top *top, long i, void *v) {
    if (top[i].val != v) st_rel(top[i].val, v);
}

void set_dir(uintptr_t *dir, long i, void *v) {
    uintptr_t e = dir[i];
    if (e & 1) {
        lpm_ext *x = reinterpret_cast<lpm_ext *>(e - 1);
        if (x->val != v) st_rel(x->val, v);
    } else if (e != reinterpret_cast<uintptr_t>(v)) {
        st_rel(dir[i], reinterpret_cast<uintptr_t>(v));
    }
}

// Zeroed memory of its own huge pages: every lookup of a large tree starts
// in it. Freed (after a grace period) only when the next level replaces it.
void *big_alloc(long bytes) {
    liveBytes += bytes;
#if defined(__SANITIZE_ADDRESS__)
    return qx_calloc(bytes);
#else
    const long huge = 2l << 20;
    void *p = aligned_alloc(huge, (bytes + huge - 1) / huge * huge);
    if (p == nullptr) return qx_calloc(bytes);
    madvise(p, bytes, MADV_HUGEPAGE);
    memset(p, 0, bytes);
    return p;
#endif
}

// The small trie's nodes at depth 18 move into the direct entries as they
// are (their blocks are shared, not copied).
void copy_deep(lpm_top *top, lpm_node *n, int d, long idx) {
    lpm_kids *kb = n->kids;
    for (unsigned s = 0, i = 0; s < 64; s++) {
        if (((kb->bits >> s) & 1) == 0) continue;
        lpm_node *k = kb->n() + i++;
        long sub = (idx << 6) | s;
        if (d + 6 == kLpmTopBits) top[sub].node = *k;
        else copy_deep(top, k, d + 6, sub);
    }
}

// ... and the small trie's nodes above them go.
void drop_shallow(lpm_node *n, int d) {
    lpm_kids *kb = n->kids;
    if (d + 6 < kLpmTopBits)
        for (int i = 0; i < lpm_popc(kb->bits); i++) drop_shallow(kb->n() + i, d + 6);
    drop_vals(n->vals);
    drop_kids(kb);
}

void go_large(lpm_fib *f, const tree_node *root) {
    lpm_top *top = static_cast<lpm_top *>(big_alloc(kTopEntries * (long)sizeof(lpm_top)));
    for (long i = 0; i < kTopEntries; i++) top[i].node = {no_kids(), no_vals()};
    fill_all<kLpmTopBits>(root, [top](long i, void *v) { top[i].val = v; });
    copy_deep(top, &f->root, 0, 0);
    // Complete before it is published. Lookups already under way keep the
    // small trie, whose blocks start their grace period only now; the
    // writer never touches the small trie again.
    st_rel(f->top, top);
    drop_shallow(&f->root, 0);
}

lpm_ext *new_ext(void *val, lpm_node node) {
    lpm_ext *x = static_cast<lpm_ext *>(slab_alloc(sizeof(lpm_ext)));
    x->val = val;
    x->node = node;
    liveBytes += (long)sizeof(lpm_ext);
    return x;
}

// From 18 direct bits to 24: prefixes of up to 24 bits are read off the
// tree into the entries; the nodes at depth 24 (kids of the depth-18 nodes)
// move into extensions as they are.
void go_dir(lpm_fib *f, const tree_node *root) {
    uintptr_t *dir = static_cast<uintptr_t *>(big_alloc(kDirEntries * (long)sizeof(uintptr_t)));
    fill_all<kLpmDirBits>(root, [dir](long i, void *v) { dir[i] = reinterpret_cast<uintptr_t>(v); });
    lpm_top *top = f->top;
    for (long i = 0; i < kTopEntries; i++) {
        lpm_kids *kb = top[i].node.kids;
        for (unsigned s = 0, k = 0; s < 64; s++) {
            if (((kb->bits >> s) & 1) == 0) continue;
            long idx = (i << 6) | s;
            lpm_ext *x = new_ext(reinterpret_cast<void *>(dir[idx]), kb->n()[k++]);
            dir[idx] = reinterpret_cast<uintptr_t>(x) | 1;
        }
    }
    // Complete before it is published. Lookups already under way keep the
    // 18-bit level, which starts its grace period only now; f->top stays
    // as it is (no lookup reads it once the 24-bit level is there).
    st_rel(f->dir, dir);
    for (long i = 0; i < kTopEntries; i++) {
        drop_vals(top[i].node.vals);
        drop_kids(top[i].node.kids);
    }
    liveBytes -= kTopEntries * (long)sizeof(lpm_top);
    retire_later(top, kBlockGraceUs);
}

bool cpu_ok() {
#if defined(__x86_64__)
    static bool ok = __builtin_cpu_supports("popcnt");
    return ok;
#else
    return true;
#endif
}

}  // namespace

void lpm_init(lpm_fib *f) {
    f->root.kids = no_kids();
    f->root.vals = no_vals();
    f->top = nullptr;
    f->dir = nullptr;
    f->maxLen = 0;
    f->usable = cpu_ok() ? 1 : 0;
    f->prefixes = 0;
}

void lpm_update(lpm_fib *f, tree_head *tree, const uint32_t *key, bool added) {
    int len = (int)key[0];
    // The default lives in the tree head; prefixes beyond 128 bits are
    // never reached by a lookup the trie serves.
    if (!f->usable || len <= 0 || len > 128) return;
    f->prefixes += added ? 1 : -1;
    if (added && len > f->maxLen) st_rel(f->maxLen, (int32_t)len);
    const tree_node *root = &tree->root, *b = root;
    lpm_node *n = &f->root;
    int d = 0;
    uintptr_t *dir = f->dir;
    lpm_ext *ext = nullptr;
    long dirIdx = 0;
    if (dir != nullptr) {
        if (len <= kLpmDirBits) {
            refill_direct<kLpmDirBits>(root, key, len, [dir](long i, void *v) { set_dir(dir, i, v); });
            return;
        }
        dirIdx = key_bits(key, len, 0, kLpmDirBits);
        uintptr_t e = dir[dirIdx];
        if (e & 1) {
            ext = reinterpret_cast<lpm_ext *>(e - 1);
        } else {
            if (!added) return;
            // The entry's own best stays with it, in the extension.
            ext = new_ext(reinterpret_cast<void *>(e), {no_kids(), no_vals()});
            st_rel(dir[dirIdx], reinterpret_cast<uintptr_t>(ext) | 1);
        }
        n = &ext->node;
        b = tree_down(b, key, 0, kLpmDirBits);
        d = kLpmDirBits;
    } else if (lpm_top *top = f->top) {
        if (len <= kLpmTopBits) {
            refill_direct<kLpmTopBits>(root, key, len, [top](long i, void *v) { set_top(top, i, v); });
            return;
        }
        n = &top[key_bits(key, len, 0, kLpmTopBits)].node;
        b = tree_down(b, key, 0, kLpmTopBits);
        d = kLpmTopBits;
    }
    lpm_node *path[22];
    unsigned pslot[22];
    int depth = 0;
    for (; d + 6 < len; d += 6) {
        unsigned s = key_bits(key, len, d, 6);
        if (((n->kids->bits >> s) & 1) == 0) {
            // A delete finds the whole path: the prefix was stored.
            if (!added) return;
            add_kid(n, s);
        }
        path[depth] = n;
        pslot[depth++] = s;
        n = kid_at(n->kids, s);
        // The tree holds the prefix's whole path, so these nodes exist.
        b = tree_down(b, key, d, 6);
    }
    refresh_vals(n, b);
    if (added) {
        // Once large, always large: each switch reads everything, this
        // prefix included, off the tree and the level it replaces.
        if (f->top == nullptr && f->prefixes >= kLargeAt) go_large(f, root);
        else if (f->dir == nullptr && f->top != nullptr && f->prefixes >= kDirAt && f->maxLen <= 32)
            go_dir(f, root);
        return;
    }
    // Prune nodes that lead nowhere now, from the bottom up; the root and
    // the direct entries stay, an extension goes with its last node.
    while (depth > 0 && n->vals == no_vals() && n->kids == no_kids()) {
        depth--;
        remove_kid(path[depth], pslot[depth]);
        n = path[depth];
    }
    if (ext != nullptr && n->vals == no_vals() && n->kids == no_kids()) {
        st_rel(dir[dirIdx], reinterpret_cast<uintptr_t>(ext->val));
        liveBytes -= (long)sizeof(lpm_ext);
        retire_later(ext, kBlockGraceUs);
    }
}

long lpm_bytes() { return liveBytes; }
