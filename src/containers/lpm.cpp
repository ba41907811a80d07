// The derived lookup trie: the writer's side (command thread only). Every
// change is computed from the prefix tree itself, which stays the record
// of truth: after the tree gained or lost the value of one prefix, the one
// node whose 6 bits hold that prefix's length gets a fresh value block
// read off the tree, nodes are created on the way down to it (add) or
// pruned on the way up when they no longer lead anywhere (delete).
#include "containers/lpm.h"

#include <cstring>

#include "containers/retire.h"
#include "quarx.h"
#include "runtime/fatal.h"

namespace {

// Replaced blocks are freed after the tree's own grace period: a lookup
// holds a block for far less than that.
const int kBlockGraceUs = 1000;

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

unsigned key_slot(const uint32_t *k, int len, int d) {
    unsigned s = 0;
    for (int i = d; i < d + 6; i++) s = (s << 1) | (i < len ? key_bit(k, i) : 0);
    return s;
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

// Recompute one node's value block; publish it only when it changed.
void refresh_vals(lpm_node *n, const tree_node *b) {
    void *slot[64];
    fill(b, 0, 0, nullptr, slot);
    uint64_t bits = 1;
    int runs = 1;
    for (int s = 1; s < 64; s++)
        if (slot[s] != slot[s - 1]) {
            bits |= 1ull << s;
            runs++;
        }
    lpm_vals *old = n->vals;
    if (old->bits == bits) {
        bool same = true;
        for (int s = 0, r = 0; s < 64 && same; s++)
            if ((bits >> s) & 1) same = old->v[r++] == slot[s];
        if (same) return;
    }
    lpm_vals *nb;
    if (runs == 1 && slot[0] == nullptr) {
        nb = no_vals();
    } else {
        nb = static_cast<lpm_vals *>(qx_malloc(vals_size(runs)));
        nb->bits = bits;
        for (int s = 0, r = 0; s < 64; s++)
            if ((bits >> s) & 1) nb->v[r++] = slot[s];
        liveBytes += vals_size(runs);
    }
    // The block is complete before a reader can reach it.
    st_rel(n->vals, nb);
    drop_vals(old);
}

// A copy of n's kid block with slot s added (an empty node) or removed;
// returns the new block.
lpm_kids *kids_change(lpm_node *n, unsigned s, bool add) {
    lpm_kids *old = n->kids;
    int cnt = lpm_popc(old->bits) + (add ? 1 : -1);
    uint64_t bits = add ? old->bits | (1ull << s) : old->bits & ~(1ull << s);
    lpm_kids *nb;
    if (cnt == 0) {
        nb = no_kids();
    } else {
        nb = static_cast<lpm_kids *>(qx_malloc(kids_size(cnt)));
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
    return nb;
}

lpm_node *kid_at(lpm_kids *kb, unsigned s) {
    return kb->n() + (lpm_popc(kb->bits & ((2ull << s) - 1)) - 1);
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
    f->maxLen = 0;
    f->usable = cpu_ok() ? 1 : 0;
}

void lpm_update(lpm_fib *f, tree_head *tree, const uint32_t *key, bool added) {
    int len = (int)key[0];
    // The default lives in the tree head; prefixes beyond 128 bits are
    // never reached by a lookup the trie serves.
    if (!f->usable || len <= 0 || len > 128) return;
    if (added && len > f->maxLen) st_rel(f->maxLen, (int32_t)len);
    lpm_node *path[22];
    unsigned pslot[22];
    int depth = 0;
    lpm_node *n = &f->root;
    const tree_node *b = &tree->root;
    int d = 0;
    for (; d + 6 < len; d += 6) {
        unsigned s = key_slot(key, len, d);
        lpm_kids *kb = n->kids;
        if (((kb->bits >> s) & 1) == 0) {
            // A delete finds the whole path: the prefix was stored.
            if (!added) return;
            kb = kids_change(n, s, true);
        }
        path[depth] = n;
        pslot[depth++] = s;
        n = kid_at(kb, s);
        // The tree holds the prefix's whole path, so these nodes exist.
        for (int i = d; i < d + 6; i++) b = key_bit(key, i) ? b->one : b->zero;
    }
    refresh_vals(n, b);
    if (added) return;
    // Prune nodes that lead nowhere now, from the bottom up.
    while (depth > 0 && n->vals == no_vals() && n->kids == no_kids()) {
        depth--;
        kids_change(path[depth], pslot[depth], false);
        n = path[depth];
    }
}

long lpm_bytes() { return liveBytes; }
