// The data path's route lookup (the trie kept beside each prefix tree)
// against a plain list of prefixes: random prefixes that nest and share
// paths, overwrites, removal down to empty, both families; then readers
// looking routes up while the command thread adds and deletes them.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <unistd.h>

#include "containers/quiesce.h"
#include "containers/retire.h"
#include "containers/table.h"
#include "containers/tree.h"
#include "testhost.h"

namespace {

// A record with the layout of a route: length, address words, a tag.
struct rec {
    int32_t msk;
    uint32_t addr[4];
    int32_t tag;
};

int bit_of(const uint32_t *a, int i) { return (a[i / 32] >> (31 - i % 32)) & 1; }

// The first msk bits of p and a agree: whole words, then the rest.
bool covers(int msk, const uint32_t *p, const uint32_t *a) {
    int w = 0;
    for (; 32 * (w + 1) <= msk; w++)
        if (p[w] != a[w]) return false;
    int rest = msk - 32 * w;
    return rest == 0 || ((p[w] ^ a[w]) >> (32 - rest)) == 0;
}

// The reference: the longest covering prefix of a list.
const rec *list_lpm(const std::vector<rec> &ref, const uint32_t *a) {
    const rec *best = nullptr;
    for (auto &p : ref)
        if (covers(p.msk, p.addr, a) && (best == nullptr || p.msk > best->msk)) best = &p;
    return best;
}

struct family {
    int bits;
    int words;
};

// One tree in the layout the family's lookups expect: the v4 record has
// one address word, the v6 record four, each followed by the tag.
struct lpmFixture {
    family fam;
    tree_head t;
    std::vector<rec> ref;
    std::mt19937 rng;
    std::vector<std::array<uint32_t, 4>> seeds;
    int flips;

    lpmFixture(family f, unsigned seed, int nseeds = 6, int maxFlips = 4)
        : fam(f), rng(seed), seeds(nseeds), flips(maxFlips) {
        tree_init(&t, 4 + 4 * f.words + 4);
        for (auto &s : seeds)
            for (auto &w : s) w = rng();
    }

    // Addresses near a few seeds, with bits flipped at random depths, so
    // that prefixes nest, share paths and end on every side of the trie's
    // 6-bit steps.
    void random_addr(uint32_t *a) {
        const uint32_t *s = seeds[rng() % seeds.size()].data();
        for (int w = 0; w < 4; w++) a[w] = w < fam.words ? s[w] : 0;
        for (int f = rng() % (flips + 1); f > 0; f--) {
            int b = rng() % fam.bits;
            a[b / 32] ^= 1u << (31 - b % 32);
        }
    }

    int random_len() {
        // Lengths at and next to the 6-bit boundaries are the ones where a
        // node's value block ends and a kid begins.
        if (rng() % 3 == 0) {
            int edge = 6 * (int)(rng() % (fam.bits / 6 + 1)) + (int)(rng() % 3) - 1;
            return std::clamp(edge, 0, fam.bits);
        }
        return (int)(rng() % (fam.bits + 1));
    }

    void store(const rec &p) {
        unsigned char buf[sizeof(rec)] = {};
        memcpy(buf, &p, 4 + 4 * fam.words);
        memcpy(buf + 4 + 4 * fam.words, &p.tag, 4);
        tree_add(&t, buf);
    }

    void remove(const rec &p) {
        unsigned char key[sizeof(rec)] = {};
        memcpy(key, &p, 4 + 4 * fam.words);
        tree_del(&t, key);
    }

    int32_t tag_of(void *v) {
        int32_t tag;
        memcpy(&tag, static_cast<unsigned char *>(v) + 4 + 4 * fam.words, 4);
        return tag;
    }

    void *fast(const uint32_t *a) { return fam.bits == 32 ? tree_match4(&t, a[0]) : tree_match6(&t, a); }

    void *walk(const uint32_t *a) {
        uint32_t k[5] = {(uint32_t)fam.bits, a[0], a[1], a[2], a[3]};
        return tree_walkMatch(&t, k);
    }

    void check(const uint32_t *a) {
        const rec *best = list_lpm(ref, a);
        void *v = fast(a);
        // The same record the tree holds: its counters are the route's.
        ASSERT_EQ(v, walk(a));
        if (best == nullptr) {
            ASSERT_EQ(v, nullptr);
        } else {
            ASSERT_NE(v, nullptr);
            ASSERT_EQ(tag_of(v), best->tag) << "best /" << best->msk;
        }
    }

    void check_many(int n) {
        for (int q = 0; q < n; q++) {
            uint32_t a[4];
            random_addr(a);
            check(a);
            if (::testing::Test::HasFatalFailure()) return;
        }
        // The first and last address of a stored prefix, and the address
        // just past its end.
        for (size_t i = 0; i < ref.size() && i < 64; i++) {
            const rec &p = ref[rng() % ref.size()];
            uint32_t lo[4], hi[4];
            for (int w = 0; w < 4; w++) lo[w] = hi[w] = p.addr[w];
            for (int b = p.msk; b < fam.bits; b++) {
                lo[b / 32] &= ~(1u << (31 - b % 32));
                hi[b / 32] |= 1u << (31 - b % 32);
            }
            check(lo);
            check(hi);
            for (int w = fam.words - 1; w >= 0 && ++hi[w] == 0; w--) {
            }
            check(hi);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }

    // The prefix itself: length and the address bits it covers.
    std::array<uint32_t, 5> prefix_of(const rec &p) {
        std::array<uint32_t, 5> k = {(uint32_t)p.msk, 0, 0, 0, 0};
        for (int b = 0; b < p.msk; b++) k[1 + b / 32] |= (uint32_t)bit_of(p.addr, b) << (31 - b % 32);
        return k;
    }
    std::set<std::array<uint32_t, 5>> stored;

    void add_random(int n, int &nextTag) {
        for (int i = 0; i < n; i++) {
            rec p{};
            p.msk = random_len();
            random_addr(p.addr);
            // Host bits beyond the length stay in the record; the tree
            // ignores them, so does the reference.
            p.tag = nextTag++;
            if (!stored.insert(prefix_of(p)).second) {
                // An overwrite.
                auto same = std::find_if(ref.begin(), ref.end(), [&](const rec &q) {
                    return q.msk == p.msk && covers(p.msk, q.addr, p.addr);
                });
                *same = p;
            } else {
                ref.push_back(p);
            }
            store(p);
        }
    }

    void del_random(int n) {
        std::shuffle(ref.begin(), ref.end(), rng);
        for (int i = 0; i < n && !ref.empty(); i++) {
            remove(ref.back());
            stored.erase(prefix_of(ref.back()));
            ref.pop_back();
        }
    }
};

// Rounds of growth and shrinkage, then down to empty. A tree that once
// held `large` prefixes keeps its direct first level (one block of 2^18
// entries); everything else is pruned again.
void run(family fam, unsigned seed, int grow, bool large) {
    long before = lpm_bytes();
    lpmFixture f(fam, seed, large ? 64 : 6, large ? 8 : 4);
    int tag = 1;
    // Each check scans the whole list: fewer of them on a large tree.
    int checks = large ? 500 : 1500;
    for (int round = 0; round < 4; round++) {
        f.add_random(grow, tag);
        if (large) {
            ASSERT_GE(f.ref.size(), 4096u) << "the tree never gets large";
        }
        f.check_many(checks);
        if (::testing::Test::HasFatalFailure()) return;
        f.del_random(grow * 6 / 10);
        f.check_many(checks / 2);
        if (::testing::Test::HasFatalFailure()) return;
    }
    while (!f.ref.empty()) {
        f.del_random(40);
        f.check_many(150);
        if (::testing::Test::HasFatalFailure()) return;
    }
    uint32_t any[4];
    f.random_addr(any);
    EXPECT_EQ(f.fast(any), nullptr);
    // Every node that led to a prefix was pruned again: the trie is back
    // to its empty root, or its empty direct level.
    EXPECT_EQ(lpm_bytes() - before, large ? (long)sizeof(lpm_top) << kLpmTopBits : 0);
}

}  // namespace

TEST(Lpm, RandomIpv4AgainstList) { run({32, 1}, 11, 600, false); }
TEST(Lpm, RandomIpv6AgainstList) { run({128, 4}, 12, 600, false); }
// Past 4096 prefixes the first 18 bits become one direct level: the switch
// itself, prefixes of up to 18 bits pushed into its entries, and the nodes
// below it.
TEST(Lpm, RandomIpv4LargeTreeAgainstList) { run({32, 1}, 13, 6000, true); }
TEST(Lpm, RandomIpv6LargeTreeAgainstList) { run({128, 4}, 14, 6000, true); }

TEST(Lpm, DefaultAndShortPrefixesStayInTheirNode) {
    lpmFixture f({32, 1}, 3);
    int tag = 1;
    auto add = [&](const char *a, int len) {
        rec p{};
        in_addr x;
        inet_pton(AF_INET, a, &x);
        p.msk = len;
        p.addr[0] = ntohl(x.s_addr);
        p.tag = tag++;
        f.ref.push_back(p);
        f.store(p);
    };
    add("0.0.0.0", 0);
    add("10.0.0.0", 8);
    add("10.1.2.0", 24);
    add("10.1.2.128", 25);
    add("10.1.2.129", 32);
    long withShort = lpm_bytes();
    // A /1 and a /7 change the root's value block only, however much lies
    // below them.
    add("0.0.0.0", 1);
    add("10.0.0.0", 7);
    EXPECT_LE(lpm_bytes() - withShort, 64);
    for (const char *a : {"10.1.2.129", "10.1.2.130", "10.1.2.1", "10.9.9.9", "11.0.0.1", "200.0.0.1", "0.0.0.1"}) {
        in_addr x;
        inet_pton(AF_INET, a, &x);
        uint32_t w[4] = {ntohl(x.s_addr)};
        f.check(w);
    }
    // The default is the tree head's own value: removing it leaves the
    // misses with nothing.
    rec def{};
    f.remove(def);
    f.ref.erase(f.ref.begin());
    uint32_t w[4] = {0xc8000001};
    EXPECT_EQ(f.fast(w), nullptr);
}

#if !defined(__SANITIZE_THREAD__)
TEST(Lpm, DeletedValuesWaitTheirGracePeriod) {
    // What earlier tests retired (with 1 ms) is due by now.
    usleep(3000);
    retire_reclaim();
    ASSERT_EQ(retire_pending(), 0);
    void *p = malloc(16);
    retire_later(p, 30000);
    retire_reclaim();
    EXPECT_EQ(retire_pending(), 1) << "freed before its grace period";
    usleep(40000);
    retire_reclaim();
    EXPECT_EQ(retire_pending(), 0);
    // A deleted route is retired, not freed on the spot, and the command
    // thread does not sleep for it.
    th_setup();
    th_cmd("route4 add 10.1.0.0 16 4096 0 1");
    auto t0 = std::chrono::steady_clock::now();
    th_cmd("route4 del 10.1.0.0 16 4096 0 1");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::microseconds(900));
    EXPECT_GE(retire_pending(), 1);
}
#endif

// Readers (packet threads) look routes up in a VRF while the command thread
// adds and removes thousands of routes around two that never change, far
// enough for both trees to switch to their direct first level: every
// answer must be a live record whose prefix covers the address and is at
// least as long as the stable route that covers it.
TEST(Lpm, ReadersWhileTheWriterChangesRoutes) {
    th_setup();
    th_cmd("route4 add 0.0.0.0 0 4096 0 1");
    th_cmd("route4 add 10.0.0.0 8 4097 0 1");
    th_cmd("route6 add :: 0 4096 0 1");
    th_cmd("route6 add 2001:db8:: 32 4097 0 1");
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0}, looked{0};
    auto reader = [&](unsigned seed) {
        std::mt19937 rng(seed);
        while (!stop.load(std::memory_order_relaxed)) {
            readerSection section;
            vrf2rib_entry key{};
            key.vrf = 1;
            uint32_t a4 = 0x0a000000 | (rng() & 0x00ffffff);
            if (rng() & 1) a4 = rng();
            vrf2rib_entry *v4 = table_get<vrf2rib_entry>(&vrf2rib4_table, &key);
            if (v4 != nullptr) {
                auto *r = static_cast<route4_entry *>(tree_match4(&v4->routes, a4));
                int msk = r ? ld_rlx(r->msk) : -1;
                uint32_t pa = r ? ld_rlx(r->addr) : 0;
                int need = (a4 >> 24) == 10 ? 8 : 0;
                if (r == nullptr || msk < need || msk > 32 || !covers(msk, &pa, &a4)) bad++;
            }
            uint32_t a6[4] = {0x20010db8, (uint32_t)rng(), (uint32_t)rng(), (uint32_t)rng()};
            if (rng() & 1) a6[0] = rng();
            vrf2rib_entry *v6 = table_get<vrf2rib_entry>(&vrf2rib6_table, &key);
            if (v6 != nullptr) {
                auto *r = static_cast<route6_entry *>(tree_match6(&v6->routes, a6));
                int msk = r ? ld_rlx(r->msk) : -1;
                uint32_t pa[4];
                for (int w = 0; w < 4; w++) pa[w] = r ? ld_rlx(r->addr[w]) : 0;
                int need = a6[0] == 0x20010db8 ? 32 : 0;
                if (r == nullptr || msk < need || msk > 128 || !covers(msk, pa, a6)) bad++;
            }
            looked++;
        }
    };
    std::vector<std::thread> readers;
    int nreaders = th_reader_threads(3);
    if (nreaders < 1) GTEST_SKIP() << "needs two CPUs: one for the writer, one for a reader";
    for (int i = 0; i < nreaders; i++) readers.emplace_back(reader, 100 + i);
    std::mt19937 rng(5);
    std::vector<std::string> live4, live6;
    char line[200];
    // Enough that both trees switch to their direct level under the readers.
    for (int i = 0; i < 9000; i++) {
        int len = 9 + rng() % 24;
        uint32_t a = 0x0a000000 | (rng() & 0x00ffffff);
        if (rng() % 4 == 0) a = rng();
        snprintf(line, sizeof line, "%u.%u.%u.%u %d", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255, len);
        live4.push_back(line);
        snprintf(line, sizeof line, "route4 add %s 4098 0 1", live4.back().c_str());
        th_cmd(line);
        snprintf(line, sizeof line, "2001:db8:%x:%x:%x:: %d", (unsigned)rng() & 0xffff, (unsigned)rng() & 0xffff,
                 (unsigned)rng() & 0xffff, 33 + (int)(rng() % 96));
        live6.push_back(line);
        snprintf(line, sizeof line, "route6 add %s 4098 0 1", live6.back().c_str());
        th_cmd(line);
        if (i % 3 == 2) {
            for (auto *live : {&live4, &live6}) {
                size_t k = rng() % live->size();
                snprintf(line, sizeof line, "route%c del %s 4098 0 1", live == &live4 ? '4' : '6', (*live)[k].c_str());
                th_cmd(line);
                (*live)[k] = live->back();
                live->pop_back();
            }
        }
    }
    // And everything but the stable routes away again.
    for (auto &p : live4) th_cmd("route4 del " + p + " 4098 0 1");
    for (auto &p : live6) th_cmd("route6 del " + p + " 4098 0 1");
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(looked.load(), 0);
}

// A full IPv4 table: past 131072 prefixes the first 24 bits become one
// direct level, with extensions for the entries that have longer prefixes
// below them. Against the tree's own walk (itself checked against the list
// above) for many addresses, against the list for a sample; readers run
// through both switches, the churn and the removal down to empty.
TEST(Lpm, FullIpv4TableAgainstTheWalk) {
    struct p4 {
        int32_t msk;
        uint32_t addr;
        int32_t tag;
    };
    long before = lpm_bytes();
    tree_head t;
    tree_init(&t, sizeof(p4));
    std::mt19937 rng(21);
    std::vector<p4> ref;
    auto mask = [](int len) { return len == 0 ? 0u : ~0u << (32 - len); };
    auto random_prefix = [&]() {
        // Mostly /24, some /16 to /23, a tail of short and of long ones.
        static const int lens[] = {24, 24, 24, 24, 24, 24, 23, 22, 22, 21, 20, 19, 18, 16, 12, 8, 25, 28, 32, 30};
        int len = lens[rng() % 20];
        return p4{len, (uint32_t)rng() & mask(len), 0};
    };
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0};
    std::vector<std::thread> readers;
    // Readers only where a CPU is free for them (none: the table is still
    // checked single-threaded).
    for (int r = 0; r < th_reader_threads(2); r++)
        readers.emplace_back([&, r] {
            std::mt19937 lr(50 + r);
            while (!stop.load(std::memory_order_relaxed)) {
                readerSection section;
                uint32_t a = lr();
                auto *v = static_cast<p4 *>(tree_match4(&t, a));
                if (v == nullptr) continue;
                int msk = ld_rlx(v->msk);
                if (msk < 1 || msk > 32 || ((ld_rlx(v->addr) ^ a) & mask(msk)) != 0) bad++;
            }
        });
    auto check = [&](int n) {
        for (int q = 0; q < n; q++) {
            uint32_t a = rng();
            if (q % 2 && !ref.empty()) a = ref[rng() % ref.size()].addr ^ (rng() & 0x1ff);
            uint32_t k[2] = {32, a};
            ASSERT_EQ(tree_match4(&t, a), tree_walkMatch(&t, k)) << std::hex << a;
        }
        for (int q = 0; q < 40; q++) {
            uint32_t a = rng();
            const p4 *best = nullptr;
            for (auto &p : ref)
                if (((p.addr ^ a) & mask(p.msk)) == 0 && (best == nullptr || p.msk > best->msk)) best = &p;
            auto *v = static_cast<p4 *>(tree_match4(&t, a));
            ASSERT_EQ(v ? v->tag : -1, best ? best->tag : -1) << std::hex << a;
        }
    };
    // Distinct prefixes; the reference keeps the tag of the last add.
    std::map<uint64_t, size_t> where;
    int tag = 1;
    auto add = [&](p4 p) {
        p.tag = tag++;
        uint64_t key = ((uint64_t)p.msk << 32) | p.addr;
        auto it = where.find(key);
        if (it != where.end()) ref[it->second] = p;
        else {
            where[key] = ref.size();
            ref.push_back(p);
        }
        tree_add(&t, &p);
    };
    auto del_some = [&](size_t n) {
        std::shuffle(ref.begin(), ref.end(), rng);
        for (size_t i = 0; i < n && !ref.empty(); i++) {
            tree_del(&t, &ref.back());
            ref.pop_back();
        }
        where.clear();
        for (size_t i = 0; i < ref.size(); i++) where[((uint64_t)ref[i].msk << 32) | ref[i].addr] = i;
    };
    while (ref.size() < 150000) add(random_prefix());
    check(40000);
    // Churn on the full table: overwrites, deletes, new short and long
    // prefixes (the long ones make and unmake extensions).
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 5000; i++) add(random_prefix());
        for (int i = 0; i < 200; i++) add(ref[rng() % ref.size()]);
        del_some(6000);
        check(10000);
    }
    while (!ref.empty()) {
        del_some(20000);
        check(2000);
    }
    stop = true;
    for (auto &r : readers) r.join();
    EXPECT_EQ(bad.load(), 0);
    // Only the 24-bit level itself is left.
    EXPECT_EQ(lpm_bytes() - before, (long)sizeof(uintptr_t) << kLpmDirBits);
}
