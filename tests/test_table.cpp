// Record table, both kinds (exact-match hash and ordered list): key order,
// insertion points, replacement, records that never move, and a randomized
// run against std::map.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "containers/table.h"

namespace {

struct rec {
    int32_t key;
    int32_t key2;
    int64_t packets;
    int64_t bytes;
};

struct fresh {
    table_head t{};
    explicit fresh(int width = 1, bool ordered = false) {
        if (ordered) table_initOrdered(&t, sizeof(rec), width);
        else table_init(&t, sizeof(rec), width);
    }
    ~fresh() { table_deinit(&t); }
    rec *add(int32_t k, int32_t k2 = 0, int64_t p = 0) {
        rec r{k, k2, p, 0};
        return static_cast<rec *>(table_add(&t, &r));
    }
    int find(int32_t k, int32_t k2 = 0) {
        rec r{k, k2, 0, 0};
        return table_find(&t, &r);
    }
    void del(int32_t k, int32_t k2 = 0) {
        rec r{k, k2, 0, 0};
        table_del(&t, &r);
    }
};

std::vector<int32_t> keys_by_walk(table_head *t) {
    static std::vector<int32_t> seen;
    seen.clear();
    table_walk(
        t,
        [](void *r, int arg) {
            EXPECT_EQ(arg, 77);
            seen.push_back(static_cast<rec *>(r)->key);
        },
        77);
    return seen;
}

}  // namespace

// Every behaviour a caller sees is the same for both kinds of table.
class Kinds : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Table, Kinds, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "ordered" : "hash"; });

TEST_P(Kinds, EmptyTableFindsNothing) {
    fresh f(1, GetParam());
    EXPECT_EQ(f.t.count, 0);
    ASSERT_NE(f.t.data, nullptr);
    rec k{5, 0, 0, 0};
    EXPECT_EQ(table_find(&f.t, &k), -1);
    EXPECT_EQ(hasht_find(&f.t, &k), nullptr);
    EXPECT_TRUE(keys_by_walk(&f.t).empty());
    // Deleting from an empty table changes nothing.
    void *d = f.t.data;
    table_del(&f.t, &k);
    EXPECT_EQ(f.t.count, 0);
    EXPECT_EQ(f.t.data, d);
}

TEST_P(Kinds, KeysSortAsSignedWords) {
    fresh f(1, GetParam());
    for (int32_t k : {1, (int32_t)0x80000000, 0, 0x7fffffff, -1, -5}) f.add(k);
    std::vector<int32_t> want = {(int32_t)0x80000000, -5, -1, 0, 1, 0x7fffffff};
    EXPECT_EQ(keys_by_walk(&f.t), want);
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(f.find(want[i]), (int)i);
        EXPECT_EQ(static_cast<rec *>(table_at(&f.t, (int)i))->key, want[i]);
    }
    EXPECT_EQ(table_at(&f.t, (int)want.size()), nullptr);
    EXPECT_EQ(table_at(&f.t, -1), nullptr);
}

TEST_P(Kinds, InsertionPointsAreComplemented) {
    fresh f(1, GetParam());
    f.add(10);
    f.add(30);
    EXPECT_EQ(f.find(20), -2);  // between: insertion point 1
    EXPECT_EQ(f.find(5), -1);   // before all: 0
    EXPECT_EQ(f.find(40), -3);  // after all: 2
    EXPECT_EQ(f.find(10), 0);
    EXPECT_EQ(f.find(30), 1);
}

TEST_P(Kinds, MultiWordKeysCompareFirstDifferingWord) {
    fresh f(2, GetParam());
    f.add(1, 6);
    f.add(2, -3);
    f.add(1, 5);
    f.add(1, -1);
    EXPECT_EQ(f.t.count, 4);
    EXPECT_EQ(f.find(1, -1), 0);
    EXPECT_EQ(f.find(1, 5), 1);
    EXPECT_EQ(f.find(1, 6), 2);
    EXPECT_EQ(f.find(2, -3), 3);
    EXPECT_EQ(f.find(1, 7), ~3);
    EXPECT_EQ(f.find(2, -4), ~3);
}

// A width of 0 or below is a width of 1: the second word is no key.
TEST_P(Kinds, WidthBelowOneIsOne) {
    for (int w : {0, -3}) {
        fresh f(w, GetParam());
        f.add(4, 1, 11);
        rec *b = f.add(4, 2, 22);
        EXPECT_EQ(f.t.count, 1) << "width " << w;
        EXPECT_EQ(b->key2, 2);
        EXPECT_EQ(f.find(4, 99), 0);
        rec k{4, 99, 0, 0};
        EXPECT_EQ(hasht_find(&f.t, &k), b);
    }
}

// Adding an existing key stores a whole new record, counters included: a
// reader holding the old one keeps reading it unchanged (it is freed only
// after the reader sections), and no other record changes.
TEST_P(Kinds, ReplacementIsANewRecordAndLeavesTheOthersAlone) {
    fresh f(1, GetParam());
    rec *lo = f.add(1, 0, 100);
    rec *mid = f.add(2, 0, 200);
    rec *hi = f.add(3, 0, 300);
    rec r{2, 9, 7, 8};
    rec *again = static_cast<rec *>(table_add(&f.t, &r));
    EXPECT_NE(again, mid);
    EXPECT_EQ(f.t.count, 3);
    EXPECT_EQ(mid->key2, 0) << "the old record is not written";
    EXPECT_EQ(mid->packets, 200);
    EXPECT_EQ(again->key2, 9);
    EXPECT_EQ(again->packets, 7);
    EXPECT_EQ(again->bytes, 8);
    EXPECT_EQ(hasht_find(&f.t, &r), again);
    EXPECT_EQ(table_at(&f.t, 0), lo);
    EXPECT_EQ(table_at(&f.t, 2), hi);
}

// Records stay at their address through every change of other keys: the
// index grows, shrinks and drops its tombstones around them.
TEST_P(Kinds, RecordsNeverMove) {
    fresh f(1, GetParam());
    const int n = GetParam() ? 600 : 5000;
    std::vector<rec *> at(n);
    for (int i = 0; i < n; i++) at[i] = f.add(i, 0, i);
    int grown = f.t.capacity;
    for (int i = 0; i < n; i++) ASSERT_EQ(hasht_find(&f.t, at[i]), at[i]) << i;
    // Delete all but every 64th; the rest stay put.
    for (int i = 0; i < n; i++)
        if (i % 64 != 0) f.del(i);
    EXPECT_EQ(f.t.count, (n + 63) / 64);
    if (!GetParam()) {
        EXPECT_LT(f.t.capacity, grown) << "the index shrinks";
    }
    for (int i = 0; i < n; i += 64) {
        rec k{i, 0, 0, 0};
        ASSERT_EQ(hasht_find(&f.t, &k), at[i]);
        EXPECT_EQ(at[i]->packets, i);
    }
    // Absent key: count and index unchanged.
    void *d = f.t.data;
    int c = f.t.count;
    f.del(1);
    EXPECT_EQ(f.t.count, c);
    EXPECT_EQ(f.t.data, d);
}

// Many adds and deletes of keys that keep coming and going leave the hash
// index at a size set by what it holds, never filled with tombstones.
TEST(Table, ChurnKeepsTheIndexBounded) {
    fresh f;
    for (int i = 0; i < 1000; i++) f.add(i);
    int cap = 0;
    for (int round = 0; round < 50; round++) {
        for (int i = 0; i < 1000; i++) f.add(1000000 + round * 1000 + i);
        for (int i = 0; i < 1000; i++) f.del(1000000 + round * 1000 + i);
        cap = std::max(cap, f.t.capacity);
    }
    EXPECT_EQ(f.t.count, 1000);
    EXPECT_LE(cap, 8192);
    for (int i = 0; i < 1000; i++) ASSERT_EQ(f.find(i), i);
}

TEST(Table, HashtNamesOperateOnTheSameTable) {
    table_head t{};
    hasht_init(&t, sizeof(rec), 1);
    rec a{7, 1, 0, 0}, b{3, 2, 0, 0};
    rec *pa = static_cast<rec *>(hasht_add(&t, &a));
    hasht_add(&t, &b);
    EXPECT_EQ(table_find(&t, &a), 1);
    EXPECT_EQ(static_cast<rec *>(hasht_find(&t, &a)), pa);
    EXPECT_EQ(pa->key2, 1);
    static int visits;
    visits = 0;
    hasht_walk(
        &t, [](void *, int) { visits++; }, 0);
    EXPECT_EQ(visits, 2);
    hasht_del(&t, &a);
    EXPECT_EQ(hasht_find(&t, &a), nullptr);
    EXPECT_EQ(t.count, 1);
    hasht_deinit(&t);
    EXPECT_EQ(t.data, nullptr);
}

// A list never created: deleting from it does nothing, adding creates it.
TEST(Table, UninitialisedTableDeletesNothingAndAddsOnFirstUse) {
    table_head t{};
    t.recSize = sizeof(rec);
    t.keyWords = 1;
    rec r{3, 0, 0, 0};
    table_del(&t, &r);
    EXPECT_EQ(t.data, nullptr);
    EXPECT_EQ(hasht_find(&t, &r), nullptr);
    rec *s = static_cast<rec *>(table_add(&t, &r));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(hasht_find(&t, &r), s);
    EXPECT_EQ(t.count, 1);
    table_deinit(&t);
}

TEST(Table, DeinitClearsTheDescriptor) {
    fresh f;
    f.add(1);
    f.add(2);
    table_deinit(&f.t);
    EXPECT_EQ(f.t.recSize, 0);
    EXPECT_EQ(f.t.keyWords, 0);
    EXPECT_EQ(f.t.count, 0);
    EXPECT_EQ(f.t.data, nullptr);
    rec k{1, 0, 0, 0};
    EXPECT_EQ(hasht_find(&f.t, &k), nullptr);
    EXPECT_EQ(table_find(&f.t, &k), -1);
    table_init(&f.t, sizeof(rec), 1);  // for the fixture's own deinit
}

namespace {
struct outer {
    int32_t key;
    int32_t pad;
    table_head sub;
};
}  // namespace

TEST(Table, AddInitedLeavesPresentRecordAndDescriptorAlone) {
    table_head t{};
    table_init(&t, sizeof(outer), 1);
    outer o{};
    o.key = 5;
    outer *stored = static_cast<outer *>(hasht_addinited(&t, &o, &o.sub, sizeof(rec), 2));
    ASSERT_NE(stored, nullptr);
    // The stored copy carries a freshly initialised sub-table; so does the
    // caller's buffer it was copied from.
    EXPECT_EQ(stored->sub.recSize, (int)sizeof(rec));
    EXPECT_EQ(stored->sub.keyWords, 2);
    EXPECT_EQ(stored->sub.count, 0);
    ASSERT_NE(stored->sub.data, nullptr);
    EXPECT_EQ(o.sub.data, stored->sub.data);

    outer again{};
    again.key = 5;
    again.pad = 42;
    again.sub.recSize = -7;  // sentinels: must survive untouched
    again.sub.capacity = -8;
    outer *found = static_cast<outer *>(hasht_addinited(&t, &again, &again.sub, sizeof(rec), 2));
    EXPECT_EQ(found, stored);
    EXPECT_EQ(again.sub.recSize, -7);
    EXPECT_EQ(again.sub.capacity, -8);
    EXPECT_EQ(again.sub.data, nullptr);
    EXPECT_EQ(found->pad, 0) << "the stored record is not overwritten";
    EXPECT_EQ(t.count, 1);
    table_deinit(&stored->sub);
    table_deinit(&t);
}

// Random adds, replacements and deletes over two-word signed keys against
// a std::map: after every step the count, and every so often the order and
// every find result, hold.
TEST_P(Kinds, RandomAgainstMap) {
    std::mt19937 rng(12345);
    fresh f(2, GetParam());
    std::map<std::pair<int32_t, int32_t>, int64_t> ref;
    auto pick = [&]() {
        // A small range of first words so that second words decide often;
        // both signs.
        int32_t a = (int32_t)(rng() % 9) - 4;
        if (rng() % 8 == 0) a = (int32_t)0x80000000 + a + 4;
        int32_t b = (int32_t)(rng() % 200) - 100;
        return std::make_pair(a, b);
    };
    for (int step = 0; step < 4000; step++) {
        auto k = pick();
        // Lean towards adding in the first half and deleting in the second,
        // so the index grows and comes back down.
        bool add = (rng() % 100) < (step < 2000 ? 70 : 25);
        if (add) {
            int64_t v = rng();
            rec *r = f.add(k.first, k.second, v);
            EXPECT_EQ(r->packets, v);
            ref[k] = v;
        } else {
            f.del(k.first, k.second);
            ref.erase(k);
        }
        ASSERT_EQ(f.t.count, (int)ref.size()) << "step " << step;
        if (step % 97 == 0 || step == 3999) {
            std::vector<void *> all;
            table_snapshot(&f.t, all);
            ASSERT_EQ(all.size(), ref.size());
            int i = 0;
            for (auto &e : ref) {
                rec *r = static_cast<rec *>(all[i]);
                ASSERT_EQ(r->key, e.first.first);
                ASSERT_EQ(r->key2, e.first.second);
                ASSERT_EQ(r->packets, e.second);
                ASSERT_EQ(f.find(e.first.first, e.first.second), i);
                rec key{e.first.first, e.first.second, 0, 0};
                ASSERT_EQ(hasht_find(&f.t, &key), r);
                i++;
            }
        }
        auto p = pick();
        int got = f.find(p.first, p.second);
        auto it = ref.lower_bound(p);
        int want = (int)std::distance(ref.begin(), it);
        if (it != ref.end() && it->first == p) EXPECT_EQ(got, want);
        else EXPECT_EQ(got, ~want);
    }
}

// Direct slots: after every change, through either kind of index and with
// keys inside, at the edge of and outside the array (negative ones too),
// the direct lookup answers exactly what the index does; init and deinit
// leave no record behind, and attaching to a filled table picks up its
// records.
TEST_P(Kinds, DirectSlotsFollowEveryChange) {
    static table_head t;
    static void *direct[32];
    auto same = [&](const char *when) {
        for (int32_t k = -3; k < 40; k++) {
            rec key{k, 0, 0, 0};
            ASSERT_EQ((table_getd<rec>(&t, direct, k)), table_get<rec>(&t, &key)) << when << " key " << k;
        }
    };
    if (GetParam()) table_initOrdered(&t, sizeof(rec), 1);
    else table_init(&t, sizeof(rec), 1);
    rec early{5, 0, 55, 0};
    table_add(&t, &early);
    table_directAttach(&t, direct, 32);
    ASSERT_NE(direct[5], nullptr) << "a record from before the attach";
    same("attach");
    std::mt19937 rng(7);
    for (int step = 0; step < 600; step++) {
        rec r{(int32_t)(rng() % 43) - 3, 0, step, 0};
        if (rng() % 3 == 0) table_del(&t, &r);
        else table_add(&t, &r);
        same("step");
    }
    table_deinit(&t);
    for (void *p : direct) ASSERT_EQ(p, nullptr) << "after deinit";
    table_init(&t, sizeof(rec), 1);
    rec again{7, 0, 1, 0};
    table_add(&t, &again);
    table_init(&t, sizeof(rec), 1);
    for (void *p : direct) ASSERT_EQ(p, nullptr) << "after a fresh init";
    same("fresh init");
    table_deinit(&t);
}

// Three-word keys held in registers (stations): after every change, with
// tombstones left by deletes and the index rebuilt as it grows, the
// register lookup answers what table_get does with the key in memory, on a
// three-word hash table (the inline probe) and on every other shape (a
// narrower table compares its own words, a wider one matches nothing).
TEST(Table, ThreeWordRegisterLookupMatchesTheIndex) {
    struct rec3 {
        int32_t bridge;
        uint32_t hi, lo;
        int64_t n;
    };
    struct shape {
        int width;
        bool ordered;
    };
    for (shape s : {shape{3, false}, shape{3, true}, shape{2, false}, shape{4, false}}) {
        SCOPED_TRACE(testing::Message() << "width " << s.width << (s.ordered ? " ordered" : " hash"));
        table_head t{};
        if (s.ordered) table_initOrdered(&t, sizeof(rec3), s.width);
        else table_init(&t, sizeof(rec3), s.width);
        std::mt19937 rng(7);
        // A fresh table's index has one slot, which any key may start past
        // (the sanitizers see a read beyond the index).
        for (int i = 0; i < 200; i++) {
            uint64_t w01 = (uint64_t)rng() << 32 | rng();
            void *a = &t, *b = &t;
            table_get3two<void>(&t, w01, rng(), ~w01, rng(), a, b);
            ASSERT_EQ(table_get3<void>(&t, w01, rng()), nullptr);
            ASSERT_TRUE(a == nullptr && b == nullptr);
        }
        // Few bridges, MACs that differ in their last bytes or their first
        // two: keys that share most of their bits.
        auto pick = [&]() {
            rec3 r{(int32_t)(rng() % 3) - 1, 0x02000000u | (uint32_t)(rng() % 64), (uint32_t)(rng() % 4), 0};
            if (rng() % 4 == 0) r.hi ^= 0x80000000u;
            return r;
        };
        int found = 0;
        for (int step = 0; step < 3000; step++) {
            rec3 r = pick();
            r.n = step;
            if (rng() % 100 < (step < 1500 ? 65 : 30)) table_add(&t, &r);
            else table_del(&t, &r);
            rec3 k = pick(), k2 = pick();
            uint32_t words[4] = {(uint32_t)k.bridge, k.hi, k.lo, 0}, words2[4] = {(uint32_t)k2.bridge, k2.hi, k2.lo, 0};
            void *want = s.width > 3 ? nullptr : table_get(&t, words);
            void *want2 = s.width > 3 ? nullptr : table_get(&t, words2);
            uint64_t w01 = (uint32_t)k.bridge | (uint64_t)k.hi << 32,
                     w01b = (uint32_t)k2.bridge | (uint64_t)k2.hi << 32;
            void *got = table_get3<void>(&t, w01, k.lo);
            ASSERT_EQ(got, want) << "step " << step;
            // Both keys in one look at the index, as a frame's two stations.
            void *a = nullptr, *b = nullptr;
            table_get3two<void>(&t, w01, k.lo, w01b, k2.lo, a, b);
            ASSERT_EQ(a, want) << "step " << step << ", first of two";
            ASSERT_EQ(b, want2) << "step " << step << ", second of two";
            found += got != nullptr;
        }
        if (s.width <= 3) {
            EXPECT_GT(found, 300);
        }
        table_deinit(&t);
    }
}

// Station keys that share most of their bits (MACs numbered in sequence
// in one bridge, one MAC in many bridges, MACs that differ in their first
// two bytes only) spread over the index like random keys: a present key is
// found within a few probes on average, in a small index as in a large
// one. A hash whose slot bits miss some key bits piles such keys up in
// neighbouring slots.
TEST(Table, ThreeWordKeysThatShareMostBitsSpreadOverTheIndex) {
    struct rec3 {
        int32_t bridge;
        uint32_t hi, lo;
        int64_t n;
    };
    struct family {
        const char *what;
        rec3 (*key)(int);
    } families[] = {
        {"MACs in sequence",
         [](int i) {
             return rec3{1, 0x5e000000u + (uint32_t)i, 0x0200, 0};
         }},
        {"MACs 256 apart",
         [](int i) {
             return rec3{1, (uint32_t)i << 8, 0x0200, 0};
         }},
        {"first two bytes",
         [](int i) {
             return rec3{1, 5, (uint32_t)i, 0};
         }},
        {"one MAC, many bridges",
         [](int i) {
             return rec3{i, 5, 0x0200, 0};
         }},
        {"bridges and MACs",
         [](int i) {
             return rec3{i % 8, (uint32_t)(i / 8), 0x0200, 0};
         }},
    };
    for (const family &f : families) {
        for (int n : {6, 40, 300, 3000}) {
            SCOPED_TRACE(testing::Message() << f.what << ", " << n << " keys");
            table_head t{};
            table_init(&t, sizeof(rec3), 3);
            for (int i = 0; i < n; i++) {
                rec3 r = f.key(i);
                table_add(&t, &r);
            }
            const table_index *x = table_idx(&t);
            long probes = 0;
            for (long i = 0; i <= x->mask; i++) {
                const rec3 *r = static_cast<const rec3 *>(x->rec[i]);
                if (r == nullptr) continue;
                uint64_t home = table_slot3(x, (uint32_t)r->bridge | (uint64_t)r->hi << 32, r->lo);
                probes += (long)(((uint64_t)i - home) & (uint64_t)x->mask) + 1;
            }
            // The hash is keyed afresh in every process: a few keys may
            // happen to sit side by side, many spread as random keys do.
            EXPECT_LE((double)probes / n, n < 300 ? 2.5 : 2.0) << x->mask + 1 << " slots";
            table_deinit(&t);
        }
    }
}

// The stations a sender could compute against an unkeyed station hash,
// ((w01 * kTableMul) ^ w2) * kTableGolden: in one bridge, for every value
// B of the MAC's last two bytes, the first four bytes A that give a hash
// below 2^44, the first slot of an index of up to 2^20 slots. Under the
// per-process key they spread like any other stations.
TEST(Table, StationsAimedAtOneSlotOfAnUnkeyedHashSpread) {
    struct rec3 {
        int32_t bridge;
        uint32_t hi, lo;
        int64_t n;
    };
    auto inverse = [](uint64_t odd) {
        uint64_t x = odd;  // Newton's iteration, 6 bits more each round
        for (int i = 0; i < 6; i++) x *= 2 - odd * x;
        return x;
    };
    const uint64_t c1 = kTableMul, c2 = kTableGolden, c2inv = inverse(c2);
    const uint32_t c1inv = (uint32_t)inverse(c1);
    const int32_t bridge = 7;
    const uint64_t c = (uint64_t)(uint32_t)bridge * c1;  // the bridge's part of w01 * c1
    const int n = 65536;
    std::vector<rec3> aimed;
    for (uint32_t b = 0; b < (uint32_t)n; b++) {
        // low32(y) = low32(c) ^ B makes t's low word; t < 2^44 is the target.
        uint64_t t = (uint64_t)(uint32_t)(((uint32_t)c ^ b) * (uint32_t)c2);
        uint64_t y = t * c2inv;
        uint32_t a = ((uint32_t)(y >> 32) - (uint32_t)(c >> 32)) * c1inv;
        rec3 r{bridge, a, b, 0};
        uint64_t w01 = (uint32_t)bridge | (uint64_t)a << 32;
        ASSERT_LT(((w01 * c1) ^ b) * c2, 1ull << 44) << "the set would not collide unkeyed";
        aimed.push_back(r);
    }
    table_head t{};
    table_init(&t, sizeof(rec3), 3);
    for (rec3 &r : aimed) table_add(&t, &r);
    ASSERT_EQ(table_count(&t), n);
    const table_index *x = table_idx(&t);
    long probes = 0, longest = 0;
    for (long i = 0; i <= x->mask; i++) {
        const rec3 *r = static_cast<const rec3 *>(x->rec[i]);
        if (r == nullptr || (const void *)r == kTableTomb) continue;
        uint64_t home = table_slot3(x, (uint32_t)r->bridge | (uint64_t)r->hi << 32, r->lo);
        long p = (long)(((uint64_t)i - home) & (uint64_t)x->mask) + 1;
        probes += p;
        longest = std::max(longest, p);
    }
    EXPECT_LE((double)probes / n, 2.0) << "longest probe " << longest << " in " << x->mask + 1 << " slots";
    for (rec3 &r : aimed) ASSERT_NE(table_get3<rec3>(&t, (uint32_t)r.bridge | (uint64_t)r.hi << 32, r.lo), nullptr);
    table_deinit(&t);
}
