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

#include "containers/table.h"
#include "containers/tree.h"
#include "runtime/quiesce.h"
#include "runtime/retire.h"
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
    // 8-bit steps.
    void random_addr(uint32_t *a) {
        const uint32_t *s = seeds[rng() % seeds.size()].data();
        for (int w = 0; w < 4; w++) a[w] = w < fam.words ? s[w] : 0;
        for (int f = rng() % (flips + 1); f > 0; f--) {
            int b = rng() % fam.bits;
            a[b / 32] ^= 1u << (31 - b % 32);
        }
    }

    int random_len() {
        // Lengths at and next to the 8-bit steps are the ones where a
        // level's entries end and a group below begins.
        if (rng() % 3 == 0) {
            int edge = 8 * (int)(rng() % (fam.bits / 8 + 1)) + (int)(rng() % 3) - 1;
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
            for (int w = fam.words - 1; w >= 0 && ++hi[w] == 0; w--) {}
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
                auto same = std::find_if(ref.begin(), ref.end(),
                                         [&](const rec &q) { return q.msk == p.msk && covers(p.msk, q.addr, p.addr); });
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

// Sizes that cross every switch of the first level's width, smaller in the
// slow build.
#if defined(__SANITIZE_THREAD__)
const int kLargeGrow = 1500;
const int kReaderRounds = 3000;
const size_t kFullTable = 12000;
#else
const int kLargeGrow = 6000;
const int kReaderRounds = 9000;
const size_t kFullTable = 150000;
#endif

int top_bits(tree_head *t, int n) {
    lpm_fib *f = tree_fib(t, n);
    return f != nullptr ? lpm_top_bits(f) : 0;
}

// Trie memory once everything retired so far has waited out its grace
// period (earlier tests' tries give theirs back too).
long settled_bytes() {
    usleep(3000);
    lpm_reclaim();
    return lpm_bytes();
}

// Once the last value is gone and its index has waited out its grace
// period, a trie is back to what it was when it was made. (Not in the
// ThreadSanitizer build: it hands nothing back that a reader might hold.)
void expect_trie_memory_back(long before) {
#if !defined(__SANITIZE_THREAD__)
    EXPECT_EQ(settled_bytes(), before) << "trie memory left after the last route went";
#else
    (void)before;
#endif
}

// Rounds of growth and shrinkage, then down to empty. A large tree's first
// level widens from 8 to 16 bits on the way up and narrows again on the
// way down.
void run(family fam, unsigned seed, int grow, bool large) {
    long before = settled_bytes();
    lpmFixture f(fam, seed, large ? 64 : 6, large ? 8 : 4);
    int tag = 1;
    // Each check scans the whole list: fewer of them on a large tree.
    int checks = large ? 500 : 1500;
    for (int round = 0; round < 4; round++) {
        f.add_random(grow, tag);
        if (large) {
            ASSERT_EQ(top_bits(&f.t, fam.bits), 16) << "the tree never gets large";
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
    EXPECT_EQ(top_bits(&f.t, fam.bits), 8);
    // Only the tree's own (empty) trie is new: an 8-bit level and the first
    // value array.
    expect_trie_memory_back(before + 1024 + 16 * (long)(sizeof(void *) + sizeof(lpm_hot)));
}

}  // namespace

TEST(Lpm, RandomIpv4AgainstList) { run({32, 1}, 11, 600, false); }
TEST(Lpm, RandomIpv6AgainstList) { run({128, 4}, 12, 600, false); }
TEST(Lpm, RandomIpv4LargeTreeAgainstList) { run({32, 1}, 13, kLargeGrow, true); }
TEST(Lpm, RandomIpv6LargeTreeAgainstList) { run({128, 4}, 14, kLargeGrow, true); }

// Prefixes of every length where one level ends and the next begins, all
// nested on one address, each with its sibling (the last bit flipped): the
// first and last address of each and the one past it, through every add and
// every delete, with the first level at 8 and at 16 bits.
TEST(Lpm, NestedPrefixesAtTheLevelBoundaries) {
    struct edgeCase {
        family fam;
        std::vector<int> lens;
    };
    const edgeCase cases[] = {
        {{32, 1}, {0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 32}},
        {{128, 4}, {0, 1, 8, 16, 17, 24, 25, 32, 33, 47, 48, 49, 63, 64, 65, 120, 127, 128}},
    };
    for (const edgeCase &ec : cases)
        for (int filler : {0, 700}) {
            SCOPED_TRACE(::testing::Message() << ec.fam.bits << " bits, " << filler << " unrelated prefixes");
            lpmFixture f(ec.fam, 7);
            int tag = 1;
            // Far away from the nested prefixes (first bit set, theirs clear),
            // enough to widen the first level.
            for (int i = 0; i < filler; i++) {
                rec p{};
                p.msk = ec.fam.bits;
                for (int w = 0; w < ec.fam.words; w++) p.addr[w] = f.rng();
                p.addr[0] |= 0x80000000u;
                p.tag = tag++;
                if (f.stored.insert(f.prefix_of(p)).second) {
                    f.ref.push_back(p);
                    f.store(p);
                }
            }
            uint32_t base[4] = {0x0a5aa55a, 0x12345678, 0x9abcdef0, 0x0fedcba9};
            std::vector<rec> nested;
            for (int len : ec.lens)
                for (int sibling = 0; sibling < 2; sibling++) {
                    if (len == 0 && sibling) continue;
                    rec p{};
                    p.msk = len;
                    memcpy(p.addr, base, sizeof base);
                    if (sibling) p.addr[(len - 1) / 32] ^= 1u << (31 - (len - 1) % 32);
                    nested.push_back(p);
                }
            std::shuffle(nested.begin(), nested.end(), f.rng);
            for (rec p : nested) {
                p.tag = tag++;
                f.stored.insert(f.prefix_of(p));
                f.ref.push_back(p);
                f.store(p);
                f.check(base);
                f.check_many(40);
                if (::testing::Test::HasFatalFailure()) return;
            }
            if (filler > 0) {
                EXPECT_EQ(top_bits(&f.t, ec.fam.bits), 16);
            }
            // Replacing a value (the same prefix again, a new tag) changes
            // the answer of every address under it and of none other.
            for (int i = 0; i < 10; i++) {
                rec &p = f.ref[f.ref.size() - 1 - f.rng() % nested.size()];
                p.tag = tag++;
                f.store(p);
                f.check_many(40);
                if (::testing::Test::HasFatalFailure()) return;
            }
            // Deletes, nested ones in random order, down to the filler.
            for (size_t i = 0; i < nested.size(); i++) {
                size_t k = f.ref.size() - 1 - f.rng() % (nested.size() - i);
                std::swap(f.ref[k], f.ref.back());
                f.remove(f.ref.back());
                f.stored.erase(f.prefix_of(f.ref.back()));
                f.ref.pop_back();
                f.check(base);
                f.check_many(40);
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
}

TEST(Lpm, DefaultAndShortPrefixesNeedNoGroup) {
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
    // Prefixes shorter than the first level's width take entries of it
    // only, however much lies below them.
    add("0.0.0.0", 1);
    add("10.0.0.0", 7);
    EXPECT_EQ(lpm_bytes(), withShort);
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
// Reclaim until nothing is pending, or give up after a deadline far beyond
// any grace period the tests use.
bool reclaim_all() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        retire_reclaim();
        if (retire_pending() == 0) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        usleep(1000);
    }
}

TEST(Lpm, DeletedValuesWaitTheirGracePeriod) {
    // What earlier tests retired (with 1 ms) comes due.
    ASSERT_TRUE(reclaim_all());
    // Nothing is freed before its grace period: checked only where the
    // reclaim came before the period could have passed (a preempted test
    // tries again).
    bool checked = false;
    for (int i = 0; i < 100 && !checked; i++) {
        void *p = malloc(16);
        auto t0 = std::chrono::steady_clock::now();
        retire_later(p, 30000);
        retire_reclaim();
        long pending = retire_pending();
        if (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(30)) {
            EXPECT_EQ(pending, 1) << "freed before its grace period";
            checked = true;
        }
        ASSERT_TRUE(reclaim_all());
    }
    EXPECT_TRUE(checked);
    // A deleted route is retired, not freed on the spot, and the command
    // thread does not wait for the readers: with a reader inside its
    // section all along, the delete still returns (waiting would hang here).
    th_setup();
    th_cmd("route4 add 10.1.0.0 16 4096 0 1");
    std::atomic<int> step{0};
    std::thread reader([&] {
        reader_enter();
        step.store(1);
        while (step.load() != 2) usleep(100);
        reader_leave();
    });
    while (step.load() != 1) usleep(100);
    th_cmd("route4 del 10.1.0.0 16 4096 0 1");
    EXPECT_GE(retire_pending(), 1);
    retire_reclaim();
    EXPECT_GE(retire_pending(), 1) << "freed while a reader that could hold it was inside";
    step.store(2);
    reader.join();
    EXPECT_TRUE(reclaim_all());
}
#endif

// Readers (packet threads) look routes up in a VRF while the command thread
// adds, replaces and deletes thousands of other routes, far enough for both
// tries to widen their first level and narrow it again. Inside 10.0.0.0/8
// and 2001:db8::/32 only nested stable routes live (re-added now and then,
// which replaces their values): there every answer must be exactly the
// stable route that covers the address. Elsewhere an answer must be a route
// whose prefix covers the address.
TEST(Lpm, ReadersWhileTheWriterChangesRoutes) {
    th_setup();
    struct stable4 {
        const char *cmd;
        uint32_t addr;
        int len, nh;
    };
    const stable4 s4[] = {{"10.0.0.0 8", 0x0a000000, 8, 4001},
                          {"10.1.0.0 16", 0x0a010000, 16, 4002},
                          {"10.1.2.0 24", 0x0a010200, 24, 4003},
                          {"10.1.2.128 25", 0x0a010280, 25, 4004},
                          {"10.1.2.129 32", 0x0a010281, 32, 4005}};
    struct stable6 {
        const char *cmd;
        uint32_t addr[4];
        int len, nh;
    };
    const stable6 s6[] = {{"2001:db8:: 32", {0x20010db8, 0, 0, 0}, 32, 4001},
                          {"2001:db8:1:: 48", {0x20010db8, 0x00010000, 0, 0}, 48, 4002},
                          {"2001:db8:1:2:: 64", {0x20010db8, 0x00010002, 0, 0}, 64, 4003},
                          {"2001:db8:1:2::1 128", {0x20010db8, 0x00010002, 0, 1}, 128, 4004}};
    auto add_stable = [&] {
        for (auto &r : s4) th_cmd(std::string("route4 add ") + r.cmd + " " + std::to_string(r.nh) + " 0 1");
        for (auto &r : s6) th_cmd(std::string("route6 add ") + r.cmd + " " + std::to_string(r.nh) + " 0 1");
    };
    add_stable();
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0}, looked{0};
    auto reader = [&](unsigned seed) {
        std::mt19937 rng(seed);
        while (!stop.load(std::memory_order_relaxed)) {
            readerSection section;
            vrf2rib_entry key{};
            key.vrf = 1;
            // Mostly near the nested routes, where every level is met.
            uint32_t a4 = (rng() & 1) ? 0x0a010200 | (rng() & 0xff) : 0x0a000000 | (rng() & 0x00ffffff);
            bool inStable = (rng() % 4) != 0;
            if (!inStable) a4 = rng();
            inStable = (a4 >> 24) == 10;
            vrf2rib_entry *v4 = table_get<vrf2rib_entry>(&vrf2rib4_table, &key);
            if (v4 != nullptr) {
                auto *r = static_cast<route4_entry *>(tree_match4(&v4->routes, a4));
                int msk = r ? ld_rlx(r->msk) : -1;
                uint32_t pa = r ? ld_rlx(r->addr) : 0;
                if (r == nullptr || msk < 0 || msk > 32 || !covers(msk, &pa, &a4)) bad++;
                else if (inStable) {
                    const stable4 *want = nullptr;
                    for (auto &x : s4)
                        if (covers(x.len, &x.addr, &a4)) want = &x;
                    if (msk != want->len || ld_rlx(r->nexthop) != want->nh) bad++;
                }
            }
            uint32_t a6[4] = {0x20010db8, (uint32_t)rng() & 0x0001000f, (uint32_t)rng() & 1, (uint32_t)rng() & 3};
            if (rng() % 4 == 0) a6[0] = rng();
            inStable = a6[0] == 0x20010db8;
            vrf2rib_entry *v6 = table_get<vrf2rib_entry>(&vrf2rib6_table, &key);
            if (v6 != nullptr) {
                auto *r = static_cast<route6_entry *>(tree_match6(&v6->routes, a6));
                int msk = r ? ld_rlx(r->msk) : -1;
                uint32_t pa[4];
                for (int w = 0; w < 4; w++) pa[w] = r ? ld_rlx(r->addr[w]) : 0;
                if (r == nullptr || msk < 0 || msk > 128 || !covers(msk, pa, a6)) bad++;
                else if (inStable) {
                    const stable6 *want = nullptr;
                    for (auto &x : s6)
                        if (covers(x.len, x.addr, a6)) want = &x;
                    if (msk != want->len || ld_rlx(r->nexthop) != want->nh) bad++;
                }
            }
            looked++;
        }
    };
    // Some route covers every address the readers look up.
    th_cmd("route4 add 0.0.0.0 0 4096 0 1");
    th_cmd("route6 add :: 0 4096 0 1");
    std::vector<std::thread> readers;
    int nreaders = th_reader_threads(3);
    if (nreaders < 1) GTEST_SKIP() << "needs two CPUs: one for the writer, one for a reader";
    for (int i = 0; i < nreaders; i++) readers.emplace_back(reader, 100 + i);
    std::mt19937 rng(5);
    std::vector<std::string> live4, live6;
    char line[200];
    for (int i = 0; i < kReaderRounds; i++) {
        // Anywhere but inside 10.0.0.0/8, short ones covering it included.
        int len = 1 + rng() % 32;
        uint32_t a = rng();
        if (len <= 8 && rng() % 8 != 0) len += 8;
        if (len > 8 && (a >> 24) == 10) a ^= 0x80000000u;
        snprintf(line, sizeof line, "%u.%u.%u.%u %d", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255, len);
        live4.push_back(line);
        snprintf(line, sizeof line, "route4 add %s 4098 0 1", live4.back().c_str());
        th_cmd(line);
        unsigned g1 = rng() & 0xffff;
        if (g1 == 0x0db8) g1 = 0x0db9;
        snprintf(line, sizeof line, "2001:%x:%x:%x:%x:: %d", g1, (unsigned)rng() & 0xffff, (unsigned)rng() & 0xffff,
                 (unsigned)rng() & 0xffff, 17 + (int)(rng() % 112));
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
        if (i % 1000 == 999) add_stable();
    }
    // And everything but the stable routes away again.
    for (auto &p : live4) th_cmd("route4 del " + p + " 4098 0 1");
    for (auto &p : live6) th_cmd("route6 del " + p + " 4098 0 1");
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(looked.load(), 0);
}

// A full IPv4 table: past 8192 values the first level becomes 24 bits
// wide, below 2048 it is 16 again, below 128 it is 8. Against the tree's
// own walk (itself checked against the list above) for many addresses,
// against the list for a sample; readers run through every switch, the
// churn and the removal down to empty.
TEST(Lpm, FullIpv4TableAgainstTheWalk) {
    struct p4 {
        int32_t msk;
        uint32_t addr;
        int32_t tag;
    };
    long before = settled_bytes();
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
        // A view of the first level taken once answers every key as the
        // walk does, at each of the level's widths.
        lpm_fib *f = tree_fib(&t, 32);
        lpm_view4 view;
        bool viewed = f != nullptr && lpm_view4_of(f, &view);
        ASSERT_EQ(viewed, f != nullptr);
        for (int q = 0; q < n; q++) {
            uint32_t a = rng();
            if (q % 2 && !ref.empty()) a = ref[rng() % ref.size()].addr ^ (rng() & 0x1ff);
            uint32_t k[2] = {32, a};
            void *w = tree_walkMatch(&t, k);
            ASSERT_EQ(tree_match4(&t, a), w) << std::hex << a;
            if (viewed) {
                uint32_t idx = lpm_find4(view, a);
                ASSERT_EQ(idx != 0 ? lpm_value(f, idx) : ld_acq(t.root.value), w) << std::hex << a;
            }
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
    // Nested prefixes at every level boundary of the 24-bit level, with
    // the addresses at their edges looked up on every check.
    const uint32_t nestAt = 0xc6336415;
    for (int len : {1, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 32}) add({len, nestAt & mask(len), 0});
    std::vector<int> widths;
    auto check_all = [&](int n) {
        int bits = top_bits(&t, 32);
        if (widths.empty() || widths.back() != bits) widths.push_back(bits);
        for (int len = 1; len <= 32; len++)
            for (uint32_t a : {nestAt & mask(len), nestAt | ~mask(len), (nestAt | ~mask(len)) + 1}) {
                uint32_t k[2] = {32, a};
                ASSERT_EQ(tree_match4(&t, a), tree_walkMatch(&t, k)) << std::hex << a;
            }
        check(n);
    };
    while (ref.size() < kFullTable) add(random_prefix());
    check_all(40000);
    // Churn on the full table: overwrites, deletes, new short and long
    // prefixes (the long ones make and unmake extensions).
    for (int round = 0; round < 3; round++) {
        for (size_t i = 0; i < kFullTable / 30; i++) add(random_prefix());
        for (int i = 0; i < 200; i++) add(ref[rng() % ref.size()]);
        del_some(kFullTable / 25);
        check_all(10000);
    }
    while (!ref.empty()) {
        del_some(ref.size() > 40000 ? 20000 : ref.size() > 3000 ? 2000 : 100);
        check_all(2000);
        if (::testing::Test::HasFatalFailure()) break;
    }
    stop = true;
    for (auto &r : readers) r.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(widths, (std::vector<int>{24, 16, 8}));
    expect_trie_memory_back(before + 1024 + 16 * (long)(sizeof(void *) + sizeof(lpm_hot)));
}
