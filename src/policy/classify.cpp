// The command thread's side of compiled rule lists: building the trees,
// the header published after every change, the rebuilds left for the end
// of a burst of commands, and the registry of compiled lists (classify.h
// says what readers do with them).
#include "policy/classify.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "base/args.h"
#include "base/fatal.h"
#include "quarx.h"
#include "runtime/retire.h"

table_head clsReg_table;

namespace {

// Lists shorter than this are walked: about where the walk (most rules
// fail on their first compares) stops costing less than the lookup of
// the compiled form and a descent of each tree.
const int kClsMinRules = 16;
// A leaf that holds this many rules or fewer is not split further.
const size_t kClsLeaf = 2;
// Bits one node looks at, at most.
const int kClsStride = 6;
static_assert(kClsStride <= 8, "a node's mask is a byte");
// Leaf entries per rule a tree may take on average; past that, leaves stay
// as they are, longer but still right.
const long kClsBudget = 16;

std::vector<uint32_t> g_cnt1, g_cntm;  // bit counts of the node being split

template <int W>
struct builder {
    std::vector<clsRule<W>> rules;
    std::vector<clsBase> base;
    std::vector<clsNode> nodes;
    std::vector<uint32_t> leaves;
    long budget;  // leaf entries the tree may still take

    uint32_t leaf(uint32_t at, const std::vector<uint32_t> &ids) {
        // Every empty leaf shares the end mark at position 0.
        if (ids.empty()) {
            nodes[at] = clsNode{0, 0, 0, 1, 0};
            return at;
        }
        nodes[at] = clsNode{(uint32_t)leaves.size(), 0, 0, 1, 0};
        leaves.insert(leaves.end(), ids.begin(), ids.end());
        leaves.push_back(kClsEnd);
        budget -= (long)ids.size();
        return at;
    }

    // Node at over the rules ids (ascending ranks) of the region whose
    // bits pm are fixed to pv.
    void split(uint32_t at, std::vector<uint32_t> &ids, uint32_t *pm, uint32_t *pv) {
        // A rule with no mask bit beyond the region's fixed ones matches
        // every packet that gets here: nothing after it can be first.
        for (size_t i = 0; i < ids.size(); i++) {
            const clsRule<W> &r = rules[ids[i]];
            uint32_t free = 0;
            for (int w = 0; w < W; w++) free |= r.mask[w] & ~pm[w];
            if (free == 0) {
                if (i + 1 < ids.size()) base[ids[i]].cuts = 1;
                ids.resize(i + 1);
                break;
            }
        }
        if (ids.size() <= kClsLeaf || budget <= 0) {
            leaf(at, ids);
            return;
        }
        std::fill(g_cnt1.begin(), g_cnt1.end(), 0);
        std::fill(g_cntm.begin(), g_cntm.end(), 0);
        for (uint32_t id : ids) {
            const clsRule<W> &r = rules[id];
            for (int w = 0; w < W; w++)
                for (uint32_t b = r.mask[w] & ~pm[w]; b != 0; b &= b - 1) {
                    int bit = __builtin_ctz(b);
                    g_cntm[w * 32 + bit]++;
                    g_cnt1[w * 32 + bit] += (r.val[w] >> bit) & 1;
                }
        }
        // The bit whose larger side (its own rules plus the wildcards that
        // go both ways) is smallest; both sides must lose a rule.
        long m = (long)ids.size(), bestCost = m, bestWild = m;
        int bw = -1, bb = 0;
        for (int w = 0; w < W; w++)
            for (int bit = 0; bit < 32; bit++) {
                long cm = g_cntm[w * 32 + bit], n1 = g_cnt1[w * 32 + bit], n0 = cm - n1, nw = m - cm;
                if (n0 == 0 || n1 == 0) continue;
                long cost = std::max(n0, n1) + nw;
                if (cost < bestCost || (cost == bestCost && nw < bestWild)) {
                    bestCost = cost;
                    bestWild = nw;
                    bw = w;
                    bb = bit;
                }
            }
        if (bw < 0) {
            leaf(at, ids);
            return;
        }
        // Widen the cut to neighbouring free bits of the same word while
        // the rules it copies stay few: one node then does the work of
        // several levels (a rule without a bit of the window goes to every
        // child that differs there).
        int lo = bb, hi = bb;
        auto copies = [&](int l, int h) {
            uint32_t win = (h - l == 31 ? 0xffffffffu : ((1u << (h - l + 1)) - 1) << l);
            long n = 0;
            for (uint32_t id : ids) n += 1l << __builtin_popcount(win & ~rules[id].mask[bw]);
            return n;
        };
        while (hi - lo + 1 < kClsStride) {
            long best = -1;
            int nl = lo, nh = hi;
            for (int d = 0; d < 2; d++) {
                int l = d ? lo : lo - 1, h = d ? hi + 1 : hi;
                if (l < 0 || h > 31 || ((pm[bw] >> (d ? h : l)) & 1)) continue;
                long c = copies(l, h);
                if (c <= 2 * m + (2l << (h - l)) && (best < 0 || c < best)) {
                    best = c;
                    nl = l;
                    nh = h;
                }
            }
            if (best < 0) break;
            lo = nl;
            hi = nh;
        }
        int width = hi - lo + 1;
        uint32_t wmask = (1u << width) - 1, win = wmask << lo;
        uint32_t c = (uint32_t)nodes.size();
        nodes.resize(nodes.size() + (1u << width));
        nodes[at] = clsNode{c, (uint8_t)bw, (uint8_t)lo, 0, (uint8_t)wmask};
        std::vector<std::vector<uint32_t>> side(1u << width);
        for (uint32_t id : ids) {
            const clsRule<W> &r = rules[id];
            uint32_t rv = (r.val[bw] & win) >> lo, open = ~(r.mask[bw] >> lo) & wmask;
            // Every child whose value agrees with the rule's masked bits:
            // its value plus each subset of the bits it leaves open.
            for (uint32_t f = open;; f = (f - 1) & open) {
                side[rv | f].push_back(id);
                if (f == 0) break;
            }
        }
        ids.clear();
        ids.shrink_to_fit();
        uint32_t om = pm[bw], ov = pv[bw];
        pm[bw] = om | win;
        for (uint32_t v = 0; v <= wmask; v++) {
            pv[bw] = (ov & ~win) | v << lo;
            split(c + v, side[v], pm, pv);
        }
        pm[bw] = om;
        pv[bw] = ov;
    }
};

template <class E>
void rule_words(E *e, clsRule<cls_words<E>> *r) {
    *r = clsRule<cls_words<E>>{};
    E v = *e, m{};
    m.proto = e->protoMask;
    m.srcPort = e->srcPortMask;
    m.dstPort = e->dstPortMask;
    m.tos = e->tosMask;
    m.flow = e->flowMask;
    m.sgt = e->sgtMask;
    memcpy(&m.srcAddr, &e->srcMask, sizeof m.srcAddr);
    memcpy(&m.dstAddr, &e->dstMask, sizeof m.dstAddr);
    cls_key(v, r->val);
    cls_key(m, r->mask);
}

template <int W>
bool can_match(const clsRule<W> &r) {
    for (int w = 0; w < W; w++)
        if ((r.val[w] & ~r.mask[w]) != 0) return false;
    return true;
}

// One block holding the tree and its arrays, so that one free retires it.
template <int W>
clsTree<W> *tree_pack(builder<W> &b, const std::vector<clsPart> &parts) {
    auto up = [](long n) { return (n + 15) & ~15l; };
    long sz = up(sizeof(clsTree<W>));
    long oNodes = sz;
    sz += up((long)(b.nodes.size() * sizeof(clsNode)));
    long oLeaves = sz;
    sz += up((long)(b.leaves.size() * sizeof(uint32_t)));
    long oRules = sz;
    sz += up((long)(b.rules.size() * sizeof(clsRule<W>)));
    long oBase = sz;
    sz += up((long)(b.base.size() * sizeof(clsBase)));
    char *blk = static_cast<char *>(qx_malloc(sz));
    auto *t = reinterpret_cast<clsTree<W> *>(blk);
    memset(t, 0, sizeof *t);
    t->parts = (int32_t)parts.size();
    t->ranks = (int32_t)b.base.size();
    std::copy(parts.begin(), parts.end(), t->part);
    t->nodes = reinterpret_cast<clsNode *>(blk + oNodes);
    t->leaves = reinterpret_cast<uint32_t *>(blk + oLeaves);
    t->rules = reinterpret_cast<clsRule<W> *>(blk + oRules);
    t->base = reinterpret_cast<clsBase *>(blk + oBase);
    std::copy(b.nodes.begin(), b.nodes.end(), const_cast<clsNode *>(t->nodes));
    std::copy(b.leaves.begin(), b.leaves.end(), const_cast<uint32_t *>(t->leaves));
    std::copy(b.rules.begin(), b.rules.end(), const_cast<clsRule<W> *>(t->rules));
    std::copy(b.base.begin(), b.base.end(), const_cast<clsBase *>(t->base));
    t->bytes = sz;
    t->nodeCount = (long)b.nodes.size();
    t->leafEntries = (long)b.leaves.size();
    return t;
}

template <class E>
clsTree<cls_words<E>> *tree_build(table_index *x) {
    constexpr int W = cls_words<E>;
    builder<W> b;
    long n = x->count;
    b.rules.resize(n);
    b.base.resize(n);
    g_cnt1.assign(W * 32, 0);
    g_cntm.assign(W * 32, 0);
    std::vector<uint32_t> group[kClsParts];
    for (long i = 0; i < n; i++) {
        E *e = static_cast<E *>(x->rec[i]);
        rule_words(e, &b.rules[i]);
        b.base[i] = clsBase{e, e->seq, 0};
        if (!can_match(b.rules[i])) continue;
        uint32_t src = 0, dst = 0;
        for (int w = 0; w < ipFam<E>::addrWords; w++) {
            src |= b.rules[i].mask[6 + w];
            dst |= b.rules[i].mask[6 + ipFam<E>::addrWords + w];
        }
        group[(src != 0) | (dst != 0) << 1].push_back((uint32_t)i);
    }
    b.budget = kClsBudget * n + 4096;
    b.leaves.push_back(kClsEnd);
    std::vector<clsPart> parts;
    for (auto &g : group) {
        if (g.empty()) continue;
        uint32_t root = (uint32_t)b.nodes.size();
        b.nodes.resize(b.nodes.size() + 1);
        parts.push_back(clsPart{root, g.front()});
        uint32_t pm[W] = {}, pv[W] = {};
        b.split(root, g, pm, pv);
    }
    if (parts.empty()) {
        // Nothing can match: one empty leaf.
        b.nodes.resize(1);
        b.nodes[0] = clsNode{0, 0, 0, 1, 0};
        parts.push_back(clsPart{0, kClsEnd});
    }
    std::sort(parts.begin(), parts.end(), [](const clsPart &a, const clsPart &c) { return a.first < c.first; });
    return tree_pack(b, parts);
}

// A header of x over t with room for added rules and gone ranks, to be
// filled before it is published.
template <int W>
clsHdr<W> *hdr_new(table_index *x, const clsTree<W> *t, long added, long gone) {
    long oAdd = (sizeof(clsHdr<W>) + 15) & ~15l;
    long oDead = oAdd + (long)(added * sizeof(clsAdded<W>));
    long sz = oDead + (long)(gone * sizeof(uint32_t));
    char *blk = static_cast<char *>(qx_malloc(sz));
    auto *h = reinterpret_cast<clsHdr<W> *>(blk);
    h->src = x;
    h->tree = t;
    h->added = (int32_t)added;
    h->gone = (int32_t)gone;
    h->add = reinterpret_cast<clsAdded<W> *>(blk + oAdd);
    h->dead = reinterpret_cast<uint32_t *>(blk + oDead);
    return h;
}

void reg_key(table_head *tab, int32_t *k) {
    uintptr_t a = reinterpret_cast<uintptr_t>(tab);
    k[0] = (int32_t)(uint32_t)a;
    k[1] = (int32_t)(uint32_t)(a >> 32);
}

clsReg *reg_find(table_head *tab) {
    if (ld_acq(clsReg_table.data) == nullptr) return nullptr;
    int32_t k[2];
    reg_key(tab, k);
    return table_get<clsReg>(&clsReg_table, k);
}

// The index a registry record's header describes (null: none).
void *hdr_src(const clsReg *g) {
    if (g->hdr == nullptr) return nullptr;
    if (g->words == cls_words<acl4_entry>) return static_cast<clsHdr<cls_words<acl4_entry>> *>(g->hdr)->src;
    return static_cast<clsHdr<cls_words<acl6_entry>> *>(g->hdr)->src;
}

// The compiled form of tab out of the registry and retired; x is the index
// whose note may name it (null: none that anybody reaches).
void drop(table_head *tab, table_index *x) {
    clsReg *g = reg_find(tab);
    if (g == nullptr) return;
    void *h = g->hdr, *t = g->tree;
    int32_t k[2];
    reg_key(tab, k);
    // Out of the index's note and the registry first; readers that found
    // it still may read the header and the tree until they leave.
    if (x != nullptr && x->note == h) st_rel(x->note, static_cast<void *>(nullptr));
    table_del(&clsReg_table, k);
    if (h != nullptr) retire_later(h, 0);
    if (t != nullptr) retire_later(t, 0);
}

// The rule lists every port and VRF record owns.
table_head port2vrf_entry::*const kPortLists[] = {
    &port2vrf_entry::inacl4, &port2vrf_entry::inacl6, &port2vrf_entry::outacl4, &port2vrf_entry::outacl6,
    &port2vrf_entry::inqos4, &port2vrf_entry::inqos6, &port2vrf_entry::outqos4, &port2vrf_entry::outqos6,
};
table_head vrf2rib_entry::*const kVrfLists[] = {
    &vrf2rib_entry::natacl,
    &vrf2rib_entry::pbracl,
    &vrf2rib_entry::coppacl,
    &vrf2rib_entry::flowspec,
};

long g_sweptAt;  // registry size after the last sweep

// Compiled forms of lists whose owner (port or VRF record) is gone: their
// heads can no longer be reached, so nothing else would ever drop them.
// An owner replaced by a copy (a port's mode changed) left its lists'
// indexes to the copy's heads: such an index is still read, and its note
// is taken back before the form it names is retired (the list is walked
// until its next change compiles it under its new head).
void reg_sweep() {
    std::unordered_set<void *> live, liveIdx;
    std::vector<void *> recs;
    auto keep = [&](table_head *h) {
        live.insert(h);
        if (h->data != nullptr) liveIdx.insert(h->data);
    };
    table_snapshot(&port2vrf_table, recs);
    for (void *p : recs)
        for (auto f : kPortLists) keep(&(static_cast<port2vrf_entry *>(p)->*f));
    for (table_head *vt : {&vrf2rib4_table, &vrf2rib6_table}) {
        table_snapshot(vt, recs);
        for (void *p : recs)
            for (auto f : kVrfLists) keep(&(static_cast<vrf2rib_entry *>(p)->*f));
    }
    table_snapshot(&clsReg_table, recs);
    for (void *p : recs) {
        auto *g = static_cast<clsReg *>(p);
        uintptr_t a = (uintptr_t)(uint32_t)g->key[0] | (uintptr_t)(uint32_t)g->key[1] << 32;
        if (live.count(reinterpret_cast<void *>(a)) != 0) continue;
        void *src = hdr_src(g);
        drop(reinterpret_cast<table_head *>(a), liveIdx.count(src) != 0 ? static_cast<table_index *>(src) : nullptr);
    }
    g_sweptAt = table_count(&clsReg_table);
}

// The registry record of tab for rules of W words, made when absent.
template <int W>
clsReg *reg_get(table_head *tab) {
    clsReg *g = reg_find(tab);
    if (g != nullptr && g->words != W) {
        cls_drop(tab);
        g = nullptr;
    }
    if (g == nullptr) {
        if (clsReg_table.data == nullptr) table_init(&clsReg_table, sizeof(clsReg), 2);
        if (table_count(&clsReg_table) >= 2 * g_sweptAt + 16) reg_sweep();
        clsReg r{};
        reg_key(tab, r.key);
        r.words = W;
        g = static_cast<clsReg *>(table_add(&clsReg_table, &r));
    }
    return g;
}

// Header h (null: none, the list is walked) and tree t in place of what g
// had. Both are written whole before the release store makes them
// reachable; what a reader may have loaded before it waits for that
// reader to leave.
template <int W>
void publish(clsReg *g, clsHdr<W> *h, clsTree<W> *t) {
    void *oh = g->hdr;
    auto *old = static_cast<clsTree<W> *>(g->tree);
    st_rel(g->hdr, static_cast<void *>(h));
    // Readers find it in the note of the index it describes from now on.
    if (h != nullptr) st_rel(static_cast<table_index *>(h->src)->note, static_cast<void *>(h));
    g->tree = t;
    if (oh != nullptr) retire_later(oh, 0);
    if (old != nullptr && old != t) retire_later(old, 0);
}

std::vector<table_head *> g_pending;  // lists whose pending flag was set (some since dropped)

void mark_pending(table_head *tab, clsReg *g) {
    if (g->pending) return;
    g->pending = 1;
    g_pending.push_back(tab);
    cmd_later(cls_flush);
}

template <class E>
void compile(table_head *tab) {
    constexpr int W = cls_words<E>;
    auto *x = static_cast<table_index *>(tab->data);
    if (x == nullptr || !x->ordered || x->count < kClsMinRules) {
        cls_drop(tab);
        return;
    }
    clsReg *g = reg_get<W>(tab);
    clsTree<W> *t = tree_build<E>(x);
    publish(g, hdr_new<W>(x, t, 0, 0), t);
    g->pending = 0;
}

// The rank of the tree's rule of seq (ranks ascend with seq), or -1.
template <int W>
long rank_of(const clsTree<W> *t, int32_t seq) {
    long lo = 0, hi = (long)t->ranks - 1;
    while (lo <= hi) {
        long mid = (lo + hi) >> 1;
        if (t->base[mid].seq == seq) return mid;
        if (t->base[mid].seq < seq) lo = mid + 1;
        else hi = mid - 1;
    }
    return -1;
}

template <class E>
void changed(table_head *tab, void *before, int32_t seq) {
    constexpr int W = cls_words<E>;
    auto *x = static_cast<table_index *>(tab->data);
    // Deleting an absent rule publishes no index: the header still holds.
    if (x == before) return;
    if (x == nullptr || !x->ordered || x->count < kClsMinRules) {
        cls_drop(tab);
        return;
    }
    clsReg *g = reg_get<W>(tab);
    auto *h = static_cast<const clsHdr<W> *>(g->hdr);
    auto *t = static_cast<clsTree<W> *>(g->tree);
    if (h == nullptr || h->src != before) {
        // Nothing compiled describes the list as it was: a list just grown
        // long enough to gain from a tree, or one changed behind the list
        // commands' back. It is walked until the burst ends, unless that
        // walk would be longer than the tail a header may carry.
        if (x->count > kClsTail) {
            compile<E>(tab);
            return;
        }
        publish<W>(g, nullptr, nullptr);
        mark_pending(tab, g);
        return;
    }
    // The header's tail with this one change: the rule of seq leaves the
    // rules added (a replacement or a delete of one added since the build)
    // or the tree's (dead from now on), and its new record, if any, joins
    // the rules added in seq order. The old header's arrays are copied
    // once, around the change.
    const clsAdded<W> *a0 = h->add;
    long na = h->added;
    long at = std::lower_bound(a0, a0 + na, seq, [](const clsAdded<W> &a, int32_t s) { return a.seq < s; }) - a0;
    long skip = at < na && a0[at].seq == seq ? 1 : 0;
    clsAdded<W> neu{};
    long put = 0;
    if (E *e = table_get<E>(tab, &seq)) {
        rule_words(e, &neu.rule);
        neu.rec = e;
        neu.seq = seq;
        put = can_match(neu.rule) ? 1 : 0;
    }
    const uint32_t *d0 = h->dead;
    long nd = h->gone, r = rank_of(t, seq), dat = 0, kill = 0;
    bool cut = false;
    if (r >= 0) {
        dat = std::lower_bound(d0, d0 + nd, (uint32_t)r) - d0;
        if (dat == nd || d0[dat] != (uint32_t)r) {
            kill = 1;
            // The rules after it in the leaves it ends were left out of
            // them: skipping it there would miss them.
            cut = t->base[r].cuts != 0;
        }
    }
    long added = na - skip + put, gone = nd + kill;
    if (cut || added + gone > kClsTail) {
        compile<E>(tab);
        return;
    }
    clsHdr<W> *nh = hdr_new(x, t, added, gone);
    auto *a1 = const_cast<clsAdded<W> *>(nh->add);
    std::copy(a0, a0 + at, a1);
    if (put) a1[at] = neu;
    std::copy(a0 + at + skip, a0 + na, a1 + at + put);
    auto *d1 = const_cast<uint32_t *>(nh->dead);
    std::copy(d0, d0 + dat, d1);
    if (kill) d1[dat] = (uint32_t)r;
    std::copy(d0 + dat, d0 + nd, d1 + dat + kill);
    publish(g, nh, t);
    mark_pending(tab, g);
}

// Of the pending lists, those that still belong to a port or VRF record. A
// record deleted since, or replaced by a copy (its lists move with the
// copy), may be freed memory by now: nothing is read through a head
// before it is found among the live ones.
void pending_split(std::vector<table_head *> &live, std::vector<table_head *> &gone) {
    std::vector<table_head *> all;
    all.swap(g_pending);
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    std::vector<char> found(all.size(), 0);
    auto look = [&](table_head *h) {
        auto it = std::lower_bound(all.begin(), all.end(), h);
        if (it != all.end() && *it == h) found[it - all.begin()] = 1;
    };
    std::vector<void *> recs;
    table_snapshot(&port2vrf_table, recs);
    for (void *p : recs)
        for (auto f : kPortLists) look(&(static_cast<port2vrf_entry *>(p)->*f));
    for (table_head *vt : {&vrf2rib4_table, &vrf2rib6_table}) {
        table_snapshot(vt, recs);
        for (void *p : recs)
            for (auto f : kVrfLists) look(&(static_cast<vrf2rib_entry *>(p)->*f));
    }
    for (size_t i = 0; i < all.size(); i++) (found[i] ? live : gone).push_back(all[i]);
}

}  // namespace

void cls_changed4(table_head *tab, void *before, int32_t seq) { changed<acl4_entry>(tab, before, seq); }
void cls_changed6(table_head *tab, void *before, int32_t seq) { changed<acl6_entry>(tab, before, seq); }
void cls_update4(table_head *tab) { compile<acl4_entry>(tab); }
void cls_update6(table_head *tab) { compile<acl6_entry>(tab); }

namespace {

// Rules beside the tree of the list's header, or -1 when there is no tree
// to keep them beside.
template <int W>
long tail_of(const clsReg *g) {
    auto *h = static_cast<const clsHdr<W> *>(g->hdr);
    if (h == nullptr || h->tree == nullptr) return -1;
    return (long)h->added + h->gone;
}

}  // namespace

void cls_flush() {
    std::vector<table_head *> live, gone;
    pending_split(live, gone);
    for (table_head *tab : gone) {
        clsReg *g = reg_find(tab);
        // Its head may be freed memory: only its address is used.
        if (g != nullptr && g->pending) drop(tab, nullptr);
    }
    for (table_head *tab : live) {
        clsReg *g = reg_find(tab);
        if (g == nullptr || !g->pending) continue;
        bool v4 = g->words == cls_words<acl4_entry>;
        long tail = v4 ? tail_of<cls_words<acl4_entry>>(g) : tail_of<cls_words<acl6_entry>>(g);
        if (tail >= 0 && tail <= kClsIdleTail) {
            g->pending = 0;
            continue;
        }
        if (v4) compile<acl4_entry>(tab);
        else compile<acl6_entry>(tab);
    }
}

void cls_drop(table_head *tab) { drop(tab, static_cast<table_index *>(tab->data)); }

void cls_portMoved(port2vrf_entry *from, port2vrf_entry *to) {
    for (auto f : kPortLists) {
        clsReg *g = reg_find(&(from->*f));
        if (g == nullptr) continue;
        // What an earlier record at the new address left (its index is
        // gone with it) makes room.
        drop(&(to->*f), nullptr);
        clsReg r = *g;
        int32_t k[2] = {g->key[0], g->key[1]};
        reg_key(&(to->*f), r.key);
        table_del(&clsReg_table, k);
        table_add(&clsReg_table, &r);
        // A list waiting for its burst's end waits under its new head.
        if (r.pending) g_pending.push_back(&(to->*f));
    }
}

bool cls_figures(table_head *tab, clsFigures *f) {
    clsReg *g = reg_find(tab);
    void *hdr = g != nullptr ? ld_acq(g->hdr) : nullptr;
    if (hdr == nullptr) return false;
    auto fill = [&](auto *h) {
        f->rules = h->tree->ranks;
        f->bytes = h->tree->bytes;
        f->nodes = h->tree->nodeCount;
        f->leafEntries = h->tree->leafEntries;
        f->added = h->added;
        f->gone = h->gone;
        f->current = h->src == ld_acq(tab->data);
    };
    if (g->words == cls_words<acl4_entry>) fill(static_cast<clsHdr<cls_words<acl4_entry>> *>(hdr));
    else fill(static_cast<clsHdr<cls_words<acl6_entry>> *>(hdr));
    return true;
}
