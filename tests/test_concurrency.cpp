// One writer, lock-free readers: tables and trees change under running
// lookups and walks, and port query blocks are handed to a relay thread.
// Run under ThreadSanitizer as well (scripts/test).
//
// The first 64-bit word of each test record holds its key and a check
// value derived from it, so a reader can tell a whole record of its own key
// from a torn one or another key's; a record that is present throughout
// must be found by every lookup, whatever the writer does to other keys.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "containers/table.h"
#include "containers/tree.h"
#include "report/portquery.h"
#include "runtime/quiesce.h"
#include "testhost.h"

namespace {

uint32_t mix(uint32_t k) { return k * 2654435761u ^ 0x5bd1e995u; }

struct trec {
    int32_t key;
    uint32_t check;
    int64_t packets;
    int64_t bytes;
};

struct prec {
    int32_t msk;
    uint32_t addr;
    uint32_t check;
    int32_t pad;
    int64_t packets;
};

uint64_t first_word(void *r) { return ld_rlx(*static_cast<uint64_t *>(r)); }

// Low half is the first int32 in memory on the little-endian machines we
// build for; spelled out so the test says what it checks.
int32_t lo(uint64_t w) { return (int32_t)(uint32_t)w; }
uint32_t hi(uint64_t w) { return (uint32_t)(w >> 32); }

uint32_t pcheck(int32_t msk, uint32_t addr) { return mix((uint32_t)msk * 0x9e3779b9u ^ addr); }

bool pcovers(int msk, uint32_t net, uint32_t addr) {
    if (msk <= 0) return true;
    uint32_t m = msk >= 32 ? 0xffffffffu : ~(0xffffffffu >> msk);
    return ((net ^ addr) & m) == 0;
}

const int kStable = 100;         // table keys 0, 2, ..., 198: never deleted
const int kStablePrefixes = 65;  // 10.0.0.0/8 and 10.x.0.0/16, x < 64

table_head tab;
tree_head tree;
std::atomic<bool> stop{false};
std::atomic<long> failures{0};
std::atomic<long> lookups{0};

void fail(const char *what) {
    if (failures.fetch_add(1) < 10) fprintf(stderr, "reader: %s\n", what);
}

void walk_table_fn(void *r, int) {
    uint64_t w = first_word(r);
    if (hi(w) != mix(lo(w))) fail("table walk saw a torn record");
}

thread_local int stableSeen;
void walk_tree_fn(void *v, int) {
    uint64_t w = first_word(v);
    int32_t msk = lo(w);
    uint32_t addr = hi(w);
    if (ld_rlx(static_cast<prec *>(v)->check) != pcheck(msk, addr)) fail("tree walk saw a torn value");
    if (msk == 8 || (msk == 16 && (addr >> 24) == 10 && ((addr >> 16) & 255) < 64 && (addr & 0xffff) == 0))
        stableSeen++;
}

void reader(unsigned seed) {
    std::mt19937 rng(seed);
    long n = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        // Memory the writer unlinks is freed once no section that was open
        // at the unlink remains; a reader holds none across rounds.
        readerSection section;
        // Table lookups: a hit is always the record asked for, whole.
        for (int i = 0; i < 64; i++) {
            int32_t k = (int32_t)(rng() % 4000);
            trec key{k, 0, 0, 0};
            trec *r = table_get<trec>(&tab, &key);
            if (r == nullptr && k % 2 == 0 && k < 2 * kStable) fail("table lookup missed a present record");
            if (r) {
                uint64_t w = first_word(r);
                if (hi(w) != mix(lo(w))) fail("table lookup returned a torn record");
                if (lo(w) != k) fail("table lookup returned another key's record");
                cnt_pair(r->packets, r->bytes, 64);
            }
        }
        // Prefix lookups under 10/8: the /8 is never deleted, so there is
        // always a match, and it covers the address.
        for (int i = 0; i < 64; i++) {
            uint32_t a = 0x0a000000u | (rng() & 0x00ffffffu);
            prec *v = static_cast<prec *>(tree_match4(&tree, a));
            if (!v) {
                fail("tree lookup under 10/8 found nothing");
                continue;
            }
            uint64_t w = first_word(v);
            if (!pcovers(lo(w), hi(w), a)) fail("tree lookup returned a prefix that does not cover");
            if (ld_rlx(v->check) != pcheck(lo(w), hi(w))) fail("tree lookup returned a torn value");
            cnt_add(v->packets, 1);
        }
        table_walk(&tab, walk_table_fn, 0);
        stableSeen = 0;
        tree_walk(&tree, walk_tree_fn, 0);
        // Stable values are never unlinked (only replaced), so a walk meets
        // every one of them exactly once, while nodes around them come and go.
        if (stableSeen != kStablePrefixes) fail("tree walk missed or repeated a stable prefix");
        n++;
    }
    lookups.fetch_add(n);
}

void tadd(int32_t k) {
    trec r{k, mix((uint32_t)k), 0, 0};
    table_add(&tab, &r);
}

void padd(int32_t msk, uint32_t addr) {
    prec r{msk, addr, pcheck(msk, addr), 0, 0};
    tree_add(&tree, &r);
}

}  // namespace

TEST(Concurrency, ReadersRaceOneWriter) {
    // Never more readers than the CPUs this process may use, less one for
    // the writer, so that the writer gets to change the tables often.
    cpu_set_t set;
    int cpus = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
    if (cpus < 2) GTEST_SKIP() << "needs two CPUs: one for the writer, one for a reader";
    int nreaders = std::min(3, cpus - 1);
    table_init(&tab, sizeof(trec), 1);
    tree_init(&tree, sizeof(prec));
    for (int i = 0; i < kStable; i++) tadd(2 * i);
    padd(8, 0x0a000000u);
    for (uint32_t x = 0; x < 64; x++) padd(16, 0x0a000000u | (x << 16));

    std::vector<std::thread> readers;
    for (int i = 0; i < nreaders; i++) readers.emplace_back(reader, i + 1);

    std::mt19937 rng(99);
    std::vector<int32_t> churn;  // odd table keys present
    std::vector<prec> prefixes;  // churned prefixes present
    bool growing = true;
    long ops = 0, resizes = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
        int cap = tab.capacity;
        // Swing between ~120 and ~900 records so arrays grow and shrink.
        if (growing && tab.count > 900) growing = false;
        if (!growing && tab.count < 120) growing = true;
        int op = rng() % 100;
        if (op < 50) {
            if (growing || churn.empty()) {
                int32_t k = 2 * (int32_t)(rng() % 1900) + 1;
                if (std::find(churn.begin(), churn.end(), k) == churn.end()) churn.push_back(k);
                tadd(k);
            } else {
                size_t i = rng() % churn.size();
                trec key{churn[i], 0, 0, 0};
                table_del(&tab, &key);
                churn[i] = churn.back();
                churn.pop_back();
            }
        } else if (op < 55) {
            tadd(2 * (int32_t)(rng() % kStable));  // replace a stable record
        } else if (op < 85 || prefixes.empty()) {
            // More specific prefixes under the stable ones, and elsewhere.
            prec p{};
            if (rng() % 2) {
                p.msk = 17 + rng() % 16;
                p.addr = 0x0a000000u | (rng() & 0x003fffffu);
            } else {
                p.msk = 9 + rng() % 24;
                p.addr = 0x14000000u | (rng() & 0x00ffffffu);
            }
            p.addr &= p.msk >= 32 ? 0xffffffffu : ~(0xffffffffu >> p.msk);
            padd(p.msk, p.addr);  // a repeat replaces the value
            prefixes.push_back(p);
        } else if (op < 97) {
            size_t i = rng() % prefixes.size();
            tree_del(&tree, &prefixes[i]);
            prefixes[i] = prefixes.back();
            prefixes.pop_back();
        } else {
            padd(16, 0x0a000000u | ((uint32_t)(rng() % 64) << 16));  // overwrite a stable one
        }
        if (tab.capacity != cap) resizes++;
        ops++;
    }
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(lookups.load(), 0);
    EXPECT_GT(resizes, 4) << "the run should rebuild the index a few times";
    printf("writer ops %ld, table resizes %ld, reader rounds %ld, readers %d\n", ops, resizes, lookups.load(),
           nreaders);
    // The table is intact afterwards.
    for (int i = 0; i < kStable; i++) {
        trec key{2 * i, 0, 0, 0};
        ASSERT_NE(table_get<trec>(&tab, &key), nullptr);
    }
    EXPECT_EQ(tab.count, kStable + (int)churn.size());
}

// The relay thread sends whole blocks only, however the command thread's
// queries fall between its cycles; the last query's block arrives last.
TEST(Concurrency, PortQueryBlocksAreNeverTorn) {
    th_setup(4, 3);
    th.statsText = "load 12345 of 67890";
    FILE *out = tmpfile();
    commandTx = out;
    std::atomic<bool> done{false};
    std::thread relay([&] {
        while (!done.load()) {
            portstats_relay();
            usleep(50);
        }
    });
    int n = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    while (std::chrono::steady_clock::now() < until) {
        th_cmd("stats " + std::to_string(n % 4));
        if (n % 3 == 0) usleep(30);
        n++;
    }
    done = true;
    relay.join();
    portstats_relay();
    commandTx = nullptr;

    std::string text;
    rewind(out);
    char b[4096];
    size_t got;
    while ((got = fread(b, 1, sizeof(b), out)) > 0) text.append(b, got);
    fclose(out);
    size_t pos = 0;
    int blocks = 0, last = -1;
    while (pos < text.size()) {
        ASSERT_LT(pos + 10, text.size());
        int p = text[pos + 10] - '0';
        std::string want = "stats_beg " + std::to_string(p) + "\r\nstats_txt " + std::to_string(p) +
                           " load 12345 of 67890\r\nstats_end " + std::to_string(p) + "\r\n";
        ASSERT_EQ(text.compare(pos, want.size(), want), 0) << "block " << blocks << " at " << pos;
        pos += want.size();
        blocks++;
        last = p;
    }
    EXPECT_GT(blocks, 1);
    EXPECT_EQ(last, (n - 1) % 4);
    printf("queries %d, blocks sent %d\n", n, blocks);
}
