// Binary prefix tree: longest-prefix match, replacement, delete fallback
// and node reclamation,
// walk order, deinit, and random runs against a plain list.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <random>
#include <vector>

#include "containers/tree.h"

namespace {

struct r4 {
    int32_t msk;
    uint32_t addr;
    int32_t tag;
};

struct r6 {
    int32_t msk;
    uint32_t addr[4];
    int32_t tag;
};

uint32_t ip4(const char *s) {
    in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, s, &a), 1);
    return ntohl(a.s_addr);
}

struct tree4 {
    tree_head t;
    tree4() { tree_init(&t, sizeof(r4)); }
    void add(const char *a, int len, int tag) {
        r4 r{len, ip4(a), tag};
        tree_add(&t, &r);
    }
    void del(const char *a, int len) {
        r4 r{len, ip4(a), 0};
        tree_del(&t, &r);
    }
    // The tag of the match, or -1 for none.
    int lpm(const char *a, int len = 32) {
        r4 k{len, ip4(a), 0};
        r4 *r = static_cast<r4 *>(tree_lpm(&t, &k));
        return r ? r->tag : -1;
    }
};

std::vector<int> walk_tags(tree_head *t) {
    static std::vector<int> seen;
    seen.clear();
    tree_walk(
        t,
        [](void *v, int arg) {
            EXPECT_EQ(arg, 5);
            seen.push_back(static_cast<r4 *>(v)->tag);
        },
        5);
    return seen;
}

}  // namespace

TEST(Tree, EmptyTreeMatchesNothing) {
    tree4 t;
    EXPECT_EQ(t.lpm("10.0.0.1"), -1);
    EXPECT_EQ(t.lpm("0.0.0.0", 0), -1);
    EXPECT_TRUE(walk_tags(&t.t).empty());
    t.del("10.0.0.0", 8);  // nothing there: nothing happens
    EXPECT_EQ(t.t.root.zero, nullptr);
}

TEST(Tree, DefaultAloneMatchesEverything) {
    tree4 t;
    t.add("0.0.0.0", 0, 1);
    EXPECT_EQ(t.lpm("10.0.0.1"), 1);
    EXPECT_EQ(t.lpm("255.255.255.255"), 1);
    EXPECT_EQ(t.lpm("1.2.3.4", 0), 1);
    // A negative length is the default as well.
    t.add("9.9.9.9", -3, 2);
    EXPECT_EQ(t.lpm("10.0.0.1"), 2);
    EXPECT_EQ(t.t.root.zero, nullptr) << "a default creates no nodes";
}

TEST(Tree, LongestPrefixWins) {
    tree4 t;
    t.add("10.0.0.0", 8, 8);
    t.add("10.1.0.0", 16, 16);
    EXPECT_EQ(t.lpm("10.1.2.3"), 16);
    EXPECT_EQ(t.lpm("10.2.0.1"), 8);
    EXPECT_EQ(t.lpm("11.0.0.1"), -1);
    // A lookup examines only as many bits as its length word says.
    EXPECT_EQ(t.lpm("10.1.2.3", 12), 8);
    t.add("0.0.0.0", 0, 0);
    EXPECT_EQ(t.lpm("11.0.0.1"), 0);
    // Host bits beyond the length do not matter.
    t.add("10.1.255.255", 16, 17);
    EXPECT_EQ(t.lpm("10.1.2.3"), 17);
}

TEST(Tree, BothChildrenExistAlongAnAddedPath) {
    tree4 t;
    t.add("128.0.0.0", 2, 1);  // bits 1, 0
    tree_node *root = &t.t.root;
    ASSERT_NE(root->zero, nullptr);
    ASSERT_NE(root->one, nullptr);
    ASSERT_NE(root->one->zero, nullptr);
    ASSERT_NE(root->one->one, nullptr);
    EXPECT_EQ(root->zero->zero, nullptr);
    ASSERT_NE(root->one->zero->value, nullptr);
    EXPECT_EQ(root->one->one->value, nullptr);
    EXPECT_EQ(root->one->zero->zero, nullptr);
}

// Adding a stored prefix again stores a whole new record: a reader that
// holds the old one keeps reading it unchanged, lookups find the new one.
TEST(Tree, ReplacementIsANewRecord) {
    tree4 t;
    t.add("10.1.0.0", 16, 1);
    r4 k{32, ip4("10.1.0.1"), 0};
    void *before = tree_lpm(&t.t, &k);
    long values = tree_usage().values;
    t.add("10.1.0.0", 16, 2);
    void *after = tree_lpm(&t.t, &k);
    EXPECT_NE(after, before);
    EXPECT_EQ(static_cast<r4 *>(before)->tag, 1);
    EXPECT_EQ(static_cast<r4 *>(after)->tag, 2);
    EXPECT_EQ(tree_usage().values, values);
    EXPECT_EQ(walk_tags(&t.t), std::vector<int>{2});
}

// The node at the end of a key's path, or null where the path stops.
tree_node *path_end(tree_head *t, const char *a, int len) {
    tree_node *n = &t->root;
    uint32_t w = ip4(a);
    for (int i = 0; i < len && n != nullptr; i++) n = (w >> (31 - i)) & 1 ? n->one : n->zero;
    return n;
}

// A delete falls back to the next shorter prefix and gives back the nodes
// that lead to no value any more; the ones above a remaining value stay.
TEST(Tree, DeleteFallsBackAndFreesEmptyNodes) {
    tree4 t;
    long base = tree_usage().nodes;
    t.add("10.0.0.0", 8, 8);
    long with8 = tree_usage().nodes;
    t.add("10.1.0.0", 16, 16);
    EXPECT_GT(tree_usage().nodes, with8);
    t.del("10.1.0.0", 16);
    EXPECT_EQ(t.lpm("10.1.2.3"), 8);
    EXPECT_EQ(tree_usage().nodes, with8) << "the /16 path is gone";
    EXPECT_EQ(path_end(&t.t, "10.1.0.0", 16), nullptr);
    ASSERT_NE(path_end(&t.t, "10.0.0.0", 8), nullptr);
    t.add("10.1.0.0", 16, 160);
    EXPECT_EQ(t.lpm("10.1.2.3"), 160);
    // Deleting what is absent, or a path that does not exist, does nothing.
    t.del("10.2.0.0", 16);
    t.del("192.168.0.0", 16);
    EXPECT_EQ(t.lpm("10.2.0.1"), 8);
    t.del("10.0.0.0", 8);
    EXPECT_EQ(t.lpm("10.2.0.1"), -1);
    EXPECT_EQ(t.lpm("10.1.0.1"), 160);
    t.del("10.1.0.0", 16);
    EXPECT_EQ(t.lpm("10.1.0.1"), -1);
    // Only the root's zero child, which carries the lookup trie, remains.
    EXPECT_EQ(tree_usage().nodes, base + 1);
    EXPECT_NE(t.t.root.zero, nullptr);
    EXPECT_EQ(t.t.root.one, nullptr);
    EXPECT_EQ(t.t.root.zero->zero, nullptr);
    EXPECT_EQ(t.t.root.zero->one, nullptr);
}

TEST(Tree, WalkIsPostOrderZeroSideFirst) {
    tree4 t;
    t.add("0.0.0.0", 0, 0);
    t.add("10.0.0.0", 8, 8);
    t.add("10.1.0.0", 16, 16);
    t.add("10.128.0.0", 9, 9);
    t.add("9.0.0.0", 8, 7);
    t.add("128.0.0.0", 1, 1);
    // Below 10/8: the 0 side (10.1/16) before the 1 side (10.128/9), then
    // 10/8 itself; 9/8 sorts before 10/8's subtree; the default last.
    EXPECT_EQ(walk_tags(&t.t), (std::vector<int>{7, 16, 9, 8, 1, 0}));
}

TEST(Tree, DeinitClearsOnlyRecSize) {
    tree4 t;
    t.add("10.0.0.0", 8, 8);
    tree_node *z = t.t.root.zero;
    tree_deinit(&t.t);
    EXPECT_EQ(t.t.recSize, 0);
    EXPECT_EQ(t.t.root.zero, z);
    EXPECT_EQ(t.lpm("10.0.0.1"), 8) << "values stay in place";
    tree_cache();
}

// ------------------------------------------------- against a plain list

namespace {

// Bit i of a prefix given as address words.
int bit_of(const uint32_t *a, int i) { return (a[i / 32] >> (31 - i % 32)) & 1; }

bool covers(const r6 &p, const uint32_t *addr, int bits) {
    if (p.msk > bits) return false;
    for (int i = 0; i < p.msk; i++)
        if (bit_of(p.addr, i) != bit_of(addr, i)) return false;
    return true;
}

bool same_prefix(const r6 &a, const r6 &b) {
    if (a.msk != b.msk) return false;
    for (int i = 0; i < a.msk; i++)
        if (bit_of(a.addr, i) != bit_of(b.addr, i)) return false;
    return true;
}

// Walk order for two distinct prefixes: a longer one below a shorter one
// comes first; otherwise the one on the 0 side of the first difference.
bool walks_before(const r6 &a, const r6 &b) {
    int n = std::min(a.msk, b.msk);
    for (int i = 0; i < n; i++) {
        int x = bit_of(a.addr, i), y = bit_of(b.addr, i);
        if (x != y) return x < y;
    }
    return a.msk > b.msk;
}

// Random prefixes from a few seeds so that they nest and share paths. The
// record size is the v4 or the v6 record, with the same leading layout.
void run_random(int bits, unsigned seed) {
    std::mt19937 rng(seed);
    int words = bits / 32;
    int recSize = bits == 32 ? (int)sizeof(r4) : (int)sizeof(r6);
    tree_head t;
    tree_init(&t, recSize);
    std::vector<r6> ref;
    uint32_t seeds[4][4];
    for (auto &s : seeds)
        for (auto &w : s) w = rng();
    auto random_addr = [&](uint32_t *a) {
        const uint32_t *s = seeds[rng() % 4];
        for (int w = 0; w < 4; w++) a[w] = w < words ? s[w] : 0;
        // Flip a few bits at random depths so paths diverge late as well.
        for (int f = rng() % 4; f > 0; f--) {
            int b = rng() % bits;
            a[b / 32] ^= 1u << (31 - b % 32);
        }
    };
    auto store = [&](const r6 &p) {
        // The tree takes the record in its own layout: the tag after the
        // address words.
        unsigned char buf[sizeof(r6)] = {};
        memcpy(buf, &p, 4 + 4 * words);
        memcpy(buf + 4 + 4 * words, &p.tag, 4);
        tree_add(&t, buf);
    };
    auto tag_of = [&](void *v) {
        int32_t tag;
        memcpy(&tag, static_cast<unsigned char *>(v) + 4 + 4 * words, 4);
        return tag;
    };
    auto check_lookups = [&](int n) {
        for (int q = 0; q < n; q++) {
            uint32_t a[5] = {(uint32_t)bits};
            random_addr(a + 1);
            const r6 *best = nullptr;
            for (auto &p : ref)
                if (covers(p, a + 1, bits) && (!best || p.msk > best->msk)) best = &p;
            void *v = tree_lpm(&t, a);
            if (best == nullptr) ASSERT_EQ(v, nullptr);
            else {
                ASSERT_NE(v, nullptr);
                ASSERT_EQ(tag_of(v), best->tag);
            }
        }
    };
    auto check_walk = [&]() {
        static std::vector<int32_t> seen;
        seen.clear();
        tree_walk(
            &t,
            [](void *v, int w) {
                int32_t tag;
                memcpy(&tag, static_cast<unsigned char *>(v) + 4 + 4 * w, 4);
                seen.push_back(tag);
            },
            words);
        std::vector<r6> order = ref;
        std::sort(order.begin(), order.end(), walks_before);
        ASSERT_EQ(seen.size(), order.size());
        for (size_t i = 0; i < order.size(); i++) ASSERT_EQ(seen[i], order[i].tag) << "walk " << i;
    };

    int nextTag = 1;
    for (int i = 0; i < 300; i++) {
        r6 p{};
        p.msk = rng() % (bits + 1);
        random_addr(p.addr);
        p.tag = nextTag++;
        auto same = std::find_if(ref.begin(), ref.end(), [&](const r6 &q) { return same_prefix(q, p); });
        if (same != ref.end()) *same = p;  // an overwrite
        else ref.push_back(p);
        store(p);
    }
    check_lookups(2000);
    check_walk();
    // Remove in random order down to empty, checking along the way.
    std::shuffle(ref.begin(), ref.end(), rng);
    while (!ref.empty()) {
        r6 p = ref.back();
        ref.pop_back();
        unsigned char key[sizeof(r6)] = {};
        memcpy(key, &p, 4 + 4 * words);
        tree_del(&t, key);
        if (ref.size() % 25 == 0) {
            check_lookups(200);
            check_walk();
        }
    }
    uint32_t any[5] = {(uint32_t)bits};
    random_addr(any + 1);
    EXPECT_EQ(tree_lpm(&t, any), nullptr);
}

}  // namespace

TEST(Tree, RandomIpv4AgainstList) { run_random(32, 7); }
TEST(Tree, RandomIpv6AgainstList) { run_random(128, 8); }
