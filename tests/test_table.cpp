// Sorted record table: order, insertion points, overwrite, growth and
// shrink, and a randomized run against std::map.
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
    fresh(int width = 1) { table_init(&t, sizeof(rec), width); }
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
    table_walk(t, [](void *r, int arg) {
        EXPECT_EQ(arg, 77);
        seen.push_back(static_cast<rec *>(r)->key);
    }, 77);
    return seen;
}

}  // namespace

TEST(Table, EmptyTableFindsNothing) {
    fresh f;
    EXPECT_EQ(f.t.count, 0);
    EXPECT_EQ(f.t.capacity, 1);
    ASSERT_NE(f.t.data, nullptr);
    rec k{5, 0, 0, 0};
    EXPECT_EQ(table_find(&f.t, &k), -1);
    EXPECT_EQ(hasht_find(&f.t, &k), nullptr);
    EXPECT_TRUE(keys_by_walk(&f.t).empty());
    // Deleting from an empty table changes nothing.
    void *d = f.t.data;
    table_del(&f.t, &k);
    EXPECT_EQ(f.t.count, 0);
    EXPECT_EQ(f.t.capacity, 1);
    EXPECT_EQ(f.t.data, d);
}

TEST(Table, KeysSortAsSignedWords) {
    fresh f;
    for (int32_t k : {1, (int32_t)0x80000000, 0, 0x7fffffff, -1, -5})
        f.add(k);
    std::vector<int32_t> want = {(int32_t)0x80000000, -5, -1, 0, 1, 0x7fffffff};
    EXPECT_EQ(keys_by_walk(&f.t), want);
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(f.find(want[i]), (int)i);
}

TEST(Table, InsertionPointsAreComplemented) {
    fresh f;
    f.add(10);
    f.add(30);
    EXPECT_EQ(f.find(20), -2);  // between: insertion point 1
    EXPECT_EQ(f.find(5), -1);   // before all: 0
    EXPECT_EQ(f.find(40), -3);  // after all: 2
    EXPECT_EQ(f.find(10), 0);
    EXPECT_EQ(f.find(30), 1);
}

TEST(Table, MultiWordKeysCompareFirstDifferingWord) {
    fresh f(2);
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
TEST(Table, WidthBelowOneIsOne) {
    for (int w : {0, -3}) {
        fresh f(w);
        rec *a = f.add(4, 1, 11);
        rec *b = f.add(4, 2, 22);
        EXPECT_EQ(a, b) << "width " << w;
        EXPECT_EQ(f.t.count, 1);
        EXPECT_EQ(b->key2, 2);
        EXPECT_EQ(f.find(4, 99), 0);
    }
}

TEST(Table, OverwriteKeepsAddressAndCount) {
    fresh f;
    f.add(1, 0, 100);
    rec *mid = f.add(2, 0, 200);
    f.add(3, 0, 300);
    rec r{2, 9, 7, 8};
    void *again = table_add(&f.t, &r);
    EXPECT_EQ(again, mid);
    EXPECT_EQ(f.t.count, 3);
    // Every field takes the new bytes, counters included; neighbours stay.
    EXPECT_EQ(mid->key2, 9);
    EXPECT_EQ(mid->packets, 7);
    EXPECT_EQ(mid->bytes, 8);
    EXPECT_EQ(static_cast<rec *>(table_at(&f.t, 0))->packets, 100);
    EXPECT_EQ(static_cast<rec *>(table_at(&f.t, 2))->packets, 300);
}

TEST(Table, GrowsFromOneTo258And515) {
    fresh f;
    void *first = f.t.data;
    f.add(0);
    EXPECT_EQ(f.t.capacity, 1);
    EXPECT_EQ(f.t.data, first) << "the first record fits the initial array";
    f.add(1);
    EXPECT_EQ(f.t.capacity, 258);
    for (int i = 2; i < 258; i++) f.add(i);
    EXPECT_EQ(f.t.capacity, 258);
    f.add(258);
    EXPECT_EQ(f.t.count, 259);
    EXPECT_EQ(f.t.capacity, 515);
    // Contents survive the moves, in order.
    std::vector<int32_t> k = keys_by_walk(&f.t);
    ASSERT_EQ(k.size(), 259u);
    for (int i = 0; i < 259; i++) EXPECT_EQ(k[i], i);
}

TEST(Table, ShrinksOnlyWhenMoreThan512SlotsStandEmpty) {
    fresh f;
    for (int i = 0; i < 259; i++) f.add(i);
    ASSERT_EQ(f.t.capacity, 515);
    // Delete from the middle so the shift is exercised as well.
    for (int i = 1; i < 257; i++) {
        f.del(i);
        ASSERT_EQ(f.t.capacity, 515) << "count " << f.t.count;
    }
    ASSERT_EQ(f.t.count, 3);
    f.del(257);
    EXPECT_EQ(f.t.count, 2);
    EXPECT_EQ(f.t.capacity, 258);
    EXPECT_EQ(keys_by_walk(&f.t), (std::vector<int32_t>{0, 258}));
    // Absent key: count, capacity and array unchanged.
    void *d = f.t.data;
    f.del(100);
    EXPECT_EQ(f.t.count, 2);
    EXPECT_EQ(f.t.capacity, 258);
    EXPECT_EQ(f.t.data, d);
    // A table of at most 258 records never shrinks once grown.
    f.del(0);
    f.del(258);
    EXPECT_EQ(f.t.count, 0);
    EXPECT_EQ(f.t.capacity, 258);
}

TEST(Table, HashtNamesOperateOnTheSameTable) {
    table_head t{};
    hasht_init(&t, sizeof(rec), 1);
    rec a{7, 1, 0, 0}, b{3, 2, 0, 0};
    rec *pa = static_cast<rec *>(hasht_add(&t, &a));
    hasht_add(&t, &b);
    EXPECT_EQ(table_find(&t, &a), 1);
    pa = static_cast<rec *>(hasht_find(&t, &a));
    ASSERT_NE(pa, nullptr);
    EXPECT_EQ(pa->key2, 1);
    static int visits;
    visits = 0;
    hasht_walk(&t, [](void *, int) { visits++; }, 0);
    EXPECT_EQ(visits, 2);
    hasht_del(&t, &a);
    EXPECT_EQ(hasht_find(&t, &a), nullptr);
    EXPECT_EQ(t.count, 1);
    hasht_deinit(&t);
    EXPECT_EQ(t.data, nullptr);
}

TEST(Table, DeinitClearsAllButCapacity) {
    fresh f;
    f.add(1);
    f.add(2);
    table_deinit(&f.t);
    EXPECT_EQ(f.t.recSize, 0);
    EXPECT_EQ(f.t.keyWords, 0);
    EXPECT_EQ(f.t.count, 0);
    EXPECT_EQ(f.t.data, nullptr);
    EXPECT_EQ(f.t.capacity, 258);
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
    EXPECT_EQ(stored->sub.capacity, 1);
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
}

// Random adds, overwrites and deletes over two-word signed keys against a
// std::map: after every step the count, the order, every find result and
// the capacity rule hold.
TEST(Table, RandomAgainstMap) {
    std::mt19937 rng(12345);
    fresh f(2);
    std::map<std::pair<int32_t, int32_t>, int64_t> ref;
    auto pick = [&]() {
        // A small range of first words so that second words decide often;
        // both signs.
        int32_t a = (int32_t)(rng() % 9) - 4;
        if (rng() % 8 == 0) a = (int32_t)0x80000000 + a + 4;
        int32_t b = (int32_t)(rng() % 200) - 100;
        return std::make_pair(a, b);
    };
    int lastCap = f.t.capacity;
    for (int step = 0; step < 4000; step++) {
        auto k = pick();
        // Lean towards adding in the first half and deleting in the second,
        // so the table grows past two resize steps and comes back down.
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
        int cap = f.t.capacity;
        if (cap != lastCap) {
            // Any move leaves exactly 256 spare slots.
            EXPECT_EQ(cap, f.t.count + 256) << "step " << step;
            if (cap < lastCap) EXPECT_LT(f.t.count + 512, lastCap);
            else EXPECT_GT(f.t.count, lastCap);
        }
        EXPECT_LE(f.t.count, cap);
        lastCap = cap;
        if (step % 97 == 0 || step == 3999) {
            int i = 0;
            for (auto &e : ref) {
                rec *r = static_cast<rec *>(table_at(&f.t, i));
                ASSERT_EQ(r->key, e.first.first);
                ASSERT_EQ(r->key2, e.first.second);
                ASSERT_EQ(r->packets, e.second);
                ASSERT_EQ(f.find(e.first.first, e.first.second), i);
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

// A table embedded in a record of another table can be read while that
// record shifts, so its count may come from one record and its array from
// another. Whatever count a head carries, readers stay inside the array
// the head points to.
TEST(Table, ReadersNeverPassTheArrayWhateverTheCount) {
    fresh small;             // room for one record
    small.add(5);
    fresh big;               // room for 258
    for (int k = 0; k < 2; k++) big.add(k);
    for (table_head *real : {&small.t, &big.t}) {
        long room = table_room(static_cast<char *>(real->data));
        ASSERT_GE(room, real->count);
        table_head mixed = *real;
        mixed.count = 100000;
        rec beyond{1 << 30, 0, 0, 0};
        // Binary search probes towards the end: it must stop at the room.
        EXPECT_LT(table_find(&mixed, &beyond), 0);
        EXPECT_EQ(table_get<rec>(&mixed, &beyond), nullptr);
        EXPECT_EQ(table_at(&mixed, (int)room), nullptr);
        EXPECT_EQ(table_at(&mixed, -1), nullptr);
        EXPECT_EQ((long)keys_by_walk(&mixed).size(), room);
    }
    // An array from a record whose sub-table was never created.
    table_head none{};
    none.count = 3;
    none.recSize = sizeof(rec);
    none.keyWords = 1;
    rec k{1, 0, 0, 0};
    EXPECT_EQ(table_get<rec>(&none, &k), nullptr);
    EXPECT_TRUE(keys_by_walk(&none).empty());
}
