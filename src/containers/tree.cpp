// Binary prefix tree: the writer's side (command thread only).
#include <cstring>

#include "containers/retire.h"
#include "containers/slab.h"
#include "containers/tree.h"
#include "runtime/fatal.h"

// A deleted value waits at least this long in the retire list, and until
// the reader sections open at the unlink have ended, before it is freed;
// the writer does not sleep for it.
static const int kTreeGraceUs = 1000;

// Nodes come from an arena of large zeroed blocks; they are never freed,
// so handing them out in bulk costs nothing in correctness and saves a
// malloc header and a call per node.
static const int kArenaNodes = 16384;
static tree_node *arenaNext;
static int arenaLeft;
static long arenaBlocks, anchors, nodesMade, valuesLive, valueBytesLive;

static tree_node *tree_newNode() {
    if (arenaLeft == 0) {
        arenaNext = static_cast<tree_node *>(qx_calloc((long)kArenaNodes * sizeof(tree_node)));
        arenaLeft = kArenaNodes;
        arenaBlocks++;
    }
    arenaLeft--;
    nodesMade++;
    return arenaNext++;
}

// The root's zero child, with the tree's lookup trie beside it; never
// freed either. Complete (an empty trie) before it is linked.
static tree_node *tree_newAnchor() {
    tree_anchor *a = static_cast<tree_anchor *>(qx_calloc(sizeof(tree_anchor)));
    lpm_init(&a->fib);
    anchors++;
    nodesMade++;
    return &a->node;
}

static lpm_fib *tree_fibW(tree_head *tree) {
    return &reinterpret_cast<tree_anchor *>(tree->root.zero)->fib;
}

extern "C" QX_API void tree_init(tree_head *tree, int recSize) {
    tree->recSize = recSize;
    st_rel(tree->root.zero, (tree_node *)nullptr);
    st_rel(tree->root.one, (tree_node *)nullptr);
    st_rel(tree->root.value, (void *)nullptr);
}

// Nothing is freed: nodes never are, and the values stay where readers
// may still find them.
extern "C" QX_API void tree_deinit(tree_head *tree) { tree->recSize = 0; }

extern "C" QX_API void tree_add(tree_head *tree, void *record) {
    retire_reclaim();
    const uint32_t *k = static_cast<const uint32_t *>(record);
    int n = static_cast<int>(k[0]);
    tree_node *node = &tree->root;
    for (int i = 0; i < n; i++) {
        // Both children of every node on the path exist after an add. The
        // arena hands out zeroed nodes, so each is complete when linked.
        if (node->zero == nullptr) st_rel(node->zero, i == 0 ? tree_newAnchor() : tree_newNode());
        if (node->one == nullptr) st_rel(node->one, tree_newNode());
        node = tree_bit(k, i) ? node->one : node->zero;
    }
    int rs = tree->recSize;
    if (node->value != nullptr) {
        // Overwrite in place (route counters included): a reader holding
        // the value keeps a valid address and sees the new contents.
        live_move(node->value, record, rs);
        return;
    }
    void *v = slab_alloc(rs > 0 ? rs : 1);
    memcpy(v, record, rs);
    valuesLive++;
    valueBytesLive += rs;
    // The record is complete before a reader can reach it; the trie points
    // at it only afterwards.
    st_rel(node->value, v);
    if (n > 0) lpm_update(tree_fibW(tree), tree, k, true);
}

extern "C" QX_API void tree_del(tree_head *tree, void *key) {
    retire_reclaim();
    const uint32_t *k = static_cast<const uint32_t *>(key);
    int n = static_cast<int>(k[0]);
    tree_node *node = &tree->root;
    for (int i = 0; i < n; i++) {
        node = tree_bit(k, i) ? node->one : node->zero;
        if (node == nullptr) return;
    }
    void *old = node->value;
    if (old == nullptr) return;
    // Unlink from the tree and from the trie; the node itself stays for
    // good. Only then does the grace period start.
    st_rel(node->value, (void *)nullptr);
    if (n > 0) lpm_update(tree_fibW(tree), tree, k, false);
    valuesLive--;
    valueBytesLive -= tree->recSize;
    retire_later(old, kTreeGraceUs);
}

extern "C" QX_API void *tree_lpm(tree_head *tree, void *key) { return tree_match(tree, key); }

tree_memory tree_usage() {
    tree_memory m;
    m.nodes = nodesMade;
    m.nodeBytes = arenaBlocks * kArenaNodes * (long)sizeof(tree_node) + anchors * (long)sizeof(tree_anchor);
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

extern "C" QX_API void tree_walk(tree_head *tree, qx_walk_fn fn, int arg) {
    tree_walkNode(&tree->root, fn, arg);
}

extern "C" QX_API void tree_cache(void) {}
