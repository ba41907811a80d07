// Binary prefix tree: the writer's side (command thread only).
#include <cstddef>
#include <cstring>

#include "base/fatal.h"
#include "containers/tree.h"
#include "runtime/counters.h"
#include "runtime/quiesce.h"
#include "runtime/retire.h"
#include "runtime/slab.h"

// A deleted value waits at least this long in the retire list, and until
// the reader sections open at the unlink have ended, before it is freed;
// the writer does not sleep for it.
static const int kTreeGraceUs = 1000;

// Nodes come from the slab one by one: a node whose subtree holds no value
// any more goes back (through the retire list), so a table whose prefixes
// come and go keeps to the memory of what it holds.
static long nodesLive, anchorsLive, valuesLive, valueBytesLive;

static tree_node *tree_newNode() {
    tree_node *n = static_cast<tree_node *>(slab_alloc(sizeof(tree_node)));
    memset(n, 0, sizeof *n);
    nodesLive++;
    return n;
}

// Where the trie finds what a packet needs of a route record; trees of
// other records (none in the library) get no hot entries.
static const lpm_layout kRoute4Layout = {(int)offsetof(route4_entry, cmd), (int)offsetof(route4_entry, nexthop),
                                         (int)offsetof(route4_entry, packets), (int)offsetof(route4_entry, bytes)};
static const lpm_layout kRoute6Layout = {(int)offsetof(route6_entry, cmd), (int)offsetof(route6_entry, nexthop),
                                         (int)offsetof(route6_entry, packets), (int)offsetof(route6_entry, bytes)};

static const lpm_layout *tree_layout(int recSize) {
    if (recSize == (int)sizeof(route4_entry)) return &kRoute4Layout;
    if (recSize == (int)sizeof(route6_entry)) return &kRoute6Layout;
    return nullptr;
}

// The root's zero child, with the tree's lookup trie beside it; it stays
// for the life of the tree. Complete (an empty trie) before it is linked.
static tree_node *tree_newAnchor(int recSize) {
    tree_anchor *a = static_cast<tree_anchor *>(qx_calloc(sizeof(tree_anchor)));
    lpm_init(&a->fib, tree_layout(recSize));
    anchorsLive++;
    return &a->node;
}

static lpm_fib *tree_fibW(tree_head *tree) { return &reinterpret_cast<tree_anchor *>(tree->root.zero)->fib; }

extern "C" QX_API void tree_init(tree_head *tree, int recSize) {
    tree->recSize = recSize;
    st_rel(tree->root.zero, (tree_node *)nullptr);
    st_rel(tree->root.one, (tree_node *)nullptr);
    st_rel(tree->root.value, (void *)nullptr);
}

// Nothing is freed: the nodes and values stay where readers may still
// find them.
extern "C" QX_API void tree_deinit(tree_head *tree) { tree->recSize = 0; }

extern "C" QX_API void tree_add(tree_head *tree, void *record) {
    retire_reclaim();
    const uint32_t *k = static_cast<const uint32_t *>(record);
    int n = static_cast<int>(k[0]);
    tree_node *node = &tree->root;
    for (int i = 0; i < n; i++) {
        // Both children of every node on the path exist after an add. The
        // arena hands out zeroed nodes, so each is complete when linked.
        if (node->zero == nullptr) st_rel(node->zero, i == 0 ? tree_newAnchor(tree->recSize) : tree_newNode());
        if (node->one == nullptr) st_rel(node->one, tree_newNode());
        node = tree_bit(k, i) ? node->one : node->zero;
    }
    int rs = tree->recSize;
    void *v = counted_new(rs > 0 ? rs : 1);
    memcpy(v, record, rs);
    // The record is complete before a reader can reach it; the trie points
    // at it only afterwards.
    void *old = node->value;
    st_rel(node->value, v);
    if (old != nullptr) {
        // A replacement is a whole new record (route counters start again),
        // so a reader sees the old route or the new one, never a mix. The
        // trie reads the new value off the tree: one update repoints every
        // entry the prefix covers.
        if (n > 0) lpm_update(tree_fibW(tree), tree, k, true);
        retire_record(old, kTreeGraceUs);
        return;
    }
    valuesLive++;
    valueBytesLive += rs;
    if (n > 0) lpm_update(tree_fibW(tree), tree, k, true);
}

static bool tree_bare(const tree_node *n) { return n->value == nullptr && n->zero == nullptr && n->one == nullptr; }

// From the deepest node of a path up: a node whose two children hold
// nothing any more loses them. The root's zero child (the anchor the trie
// hangs off) stays.
static void tree_prune(tree_head *tree, tree_node **path, int n) {
    uint64_t mark = 0;
    bool marked = false;
    for (int i = n - 1; i >= 0; i--) {
        tree_node *p = path[i];
        tree_node *z = p->zero, *o = p->one;
        if ((z != nullptr && !tree_bare(z)) || (o != nullptr && !tree_bare(o))) return;
        if (p == &tree->root) {
            if (o != nullptr) {
                st_rel(p->one, (tree_node *)nullptr);
                if (!marked) mark = quiesce_mark();
                marked = true;
                retire_marked(o, kTreeGraceUs, mark);
                nodesLive--;
            }
            return;
        }
        st_rel(p->zero, (tree_node *)nullptr);
        st_rel(p->one, (tree_node *)nullptr);
        if (!marked) {
            mark = quiesce_mark();
            marked = true;
        }
        for (tree_node *c : {z, o}) {
            if (c == nullptr) continue;
            retire_marked(c, kTreeGraceUs, mark);
            nodesLive--;
        }
    }
}

extern "C" QX_API void tree_del(tree_head *tree, void *key) {
    retire_reclaim();
    const uint32_t *k = static_cast<const uint32_t *>(key);
    int n = static_cast<int>(k[0]);
    if (n > 128) return;
    tree_node *path[129];
    tree_node *node = &tree->root;
    for (int i = 0; i < n; i++) {
        path[i] = node;
        node = tree_bit(k, i) ? node->one : node->zero;
        if (node == nullptr) return;
    }
    void *old = node->value;
    if (old == nullptr) return;
    // Unlink from the tree and from the trie (which reads the path off
    // the tree, so the nodes go only after it). Only then does the grace
    // period start.
    st_rel(node->value, (void *)nullptr);
    if (n > 0) lpm_update(tree_fibW(tree), tree, k, false);
    valuesLive--;
    valueBytesLive -= tree->recSize;
    retire_record(old, kTreeGraceUs);
    tree_prune(tree, path, n);
}

extern "C" QX_API void *tree_lpm(tree_head *tree, void *key) { return tree_match(tree, key); }

tree_memory tree_usage() {
    tree_memory m;
    m.nodes = nodesLive + anchorsLive;
    // A node takes the slab's size class above its own size.
    const long nodeBytes = ((long)sizeof(tree_node) + 7) / 8 * 8;
    m.nodeBytes = nodesLive * nodeBytes + anchorsLive * (long)sizeof(tree_anchor);
    m.values = valuesLive;
    m.valueBytes = valueBytesLive;
    m.trieBytes = lpm_bytes();
    return m;
}

// Post-order, the 0 side first: a longer prefix is reported before every
// shorter prefix above it, and the root's value (the default) comes last.
extern "C" QX_API void tree_walkNode(tree_node *node, qx_walk_fn fn, int arg) {
    if (node == nullptr) return;
    tree_walkNode(ld_acq(node->zero), fn, arg);
    tree_walkNode(ld_acq(node->one), fn, arg);
    void *v = ld_acq(node->value);
    if (v != nullptr) fn(v, arg);
}

// Nodes may go while the walk is on them: it holds a reader section.
extern "C" QX_API void tree_walk(tree_head *tree, qx_walk_fn fn, int arg) {
    readerSection in;
    tree_walkNode(&tree->root, fn, arg);
}

extern "C" QX_API void tree_cache(void) {}
