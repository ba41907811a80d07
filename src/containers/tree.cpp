// Binary prefix tree: the writer's side (command thread only).
#include <cstring>

#include "containers/grace.h"
#include "containers/tree.h"
#include "runtime/fatal.h"

// A lookup that loaded a value pointer just before the unlink finishes with
// it well within this.
static const int kTreeGraceUs = 1000;

// Nodes come from an arena of large zeroed blocks; they are never freed,
// so handing them out in bulk costs nothing in correctness and saves a
// malloc header and a call per node.
static const int kArenaNodes = 16384;
static tree_node *arenaNext;
static int arenaLeft;

static tree_node *tree_newNode() {
    if (arenaLeft == 0) {
        arenaNext = static_cast<tree_node *>(qx_calloc((long)kArenaNodes * sizeof(tree_node)));
        arenaLeft = kArenaNodes;
    }
    arenaLeft--;
    return arenaNext++;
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
    const uint32_t *k = static_cast<const uint32_t *>(record);
    int n = static_cast<int>(k[0]);
    tree_node *node = &tree->root;
    for (int i = 0; i < n; i++) {
        // Both children of every node on the path exist after an add. The
        // arena hands out zeroed nodes, so each is complete when linked.
        if (node->zero == nullptr) st_rel(node->zero, tree_newNode());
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
    void *v = qx_malloc(rs > 0 ? rs : 1);
    memcpy(v, record, rs);
    // The record is complete before a reader can reach it.
    st_rel(node->value, v);
}

extern "C" QX_API void tree_del(tree_head *tree, void *key) {
    const uint32_t *k = static_cast<const uint32_t *>(key);
    int n = static_cast<int>(k[0]);
    tree_node *node = &tree->root;
    for (int i = 0; i < n; i++) {
        node = tree_bit(k, i) ? node->one : node->zero;
        if (node == nullptr) return;
    }
    void *old = node->value;
    if (old == nullptr) return;
    // Unlink first; the node itself stays for good.
    st_rel(node->value, (void *)nullptr);
    grace_free(old, kTreeGraceUs);
}

extern "C" QX_API void *tree_lpm(tree_head *tree, void *key) { return tree_match(tree, key); }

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
