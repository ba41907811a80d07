// Record counters: each packet thread counts into slot words of its own,
// foldCounters brings them into the records. Exact sums with any number
// of packet threads while the writer hands out, frees and commits slots
// and another thread folds; a reused slot starts from zero; fields whose
// slot word another field holds, and threads without a copy, still count.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "containers/table.h"
#include "containers/tree.h"
#include "routing/vrf.h"
#include "runtime/counters.h"
#include "runtime/quiesce.h"
#include "runtime/retire.h"
#include "testhost.h"

namespace {

neigh_entry *neigh(int id) { return table_get1<neigh_entry>(&neigh_table, id); }

// Until every retired record is freed (its slot back for reuse).
void drain_retired() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (retire_pending() > 0 && std::chrono::steady_clock::now() < until) {
        retire_reclaim();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// A host's own record type: two counters 32 bytes apart share a slot word.
struct hostRec {
    int32_t key, pad;
    int64_t hits;
    int64_t other[3];
    int64_t misses;
};

// A host table of hostRec; add() stores a record of the key and returns it.
struct hostTable {
    table_head t;
    hostTable() {
        memset(&t, 0, sizeof t);
        table_init(&t, sizeof(hostRec), 1);
    }
    ~hostTable() { table_deinit(&t); }
    hostRec *add(int32_t key, int64_t misses = 0) {
        hostRec r;
        memset(&r, 0, sizeof r);
        r.key = key;
        r.misses = misses;
        return static_cast<hostRec *>(table_add(&t, &r));
    }
};

TEST(RecordCounters, ReusedSlotStartsFromZero) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "this build never frees retired records, so no slot is reused";
#endif
    th_setup(4, 3);
    drain_retired();
    hostTable t;
    hostRec *a = t.add(1);
    cnt_add(a, a->hits, 3);
    foldCounters();
    EXPECT_EQ(a->hits, 3);
    // Counted after the last fold, then deleted: neither what was folded
    // nor what was not may reach the record that gets the slot next.
    cnt_add(a, a->hits, 1);
    uint32_t slot = counters::head_of(a)->slot;
    int32_t key = 1;
    table_del(&t.t, &key);
    drain_retired();
    ASSERT_EQ(retire_pending(), 0);
    hostRec *b = t.add(2);
    ASSERT_EQ(counters::head_of(b)->slot, slot) << "the freed slot is reused";
    cnt_add(b, b->hits, 10);
    foldCounters();
    EXPECT_EQ(b->hits, 10);
}

TEST(RecordCounters, SharedSlotWordAndThreadsWithoutACopyStillCount) {
    th_setup(4, 3);
    hostTable t;
    hostRec *h = t.add(7, 1000);  // what a record brings along stays
    for (int i = 0; i < 5; i++) {
        cnt_add(h, h->hits, 2);
        cnt_add(h, h->misses, 3);
    }
    std::thread bare([h] {
        for (int i = 0; i < 7; i++) cnt_pair(h, h->hits, h->misses, 100);
    });
    bare.join();
    foldCounters();
    EXPECT_EQ(h->hits, 5 * 2 + 7);
    EXPECT_EQ(h->misses, 1000 + 5 * 3 + 7 * 100);
    foldCounters();
    EXPECT_EQ(h->hits, 17) << "a second fold adds nothing";

    // The same pair on a thread with a copy, with the shared word claimed
    // by the second field first: neither field may land in the other's.
    hostRec *g = t.add(8);
    cnt_add(g, g->misses, 5);
    for (int i = 0; i < 3; i++) cnt_pair(g, g->hits, g->misses, 100);
    foldCounters();
    EXPECT_EQ(g->hits, 3);
    EXPECT_EQ(g->misses, 5 + 3 * 100);
}

// Packet threads route one flow through one VRF, route and neighbour while
// the writer adds and deletes thousands of other routes and neighbours
// (slots handed out, freed, reused, new chunks committed) and a thread
// folds all the time.
class RecordCountersThreads : public ::testing::TestWithParam<int> {};

TEST_P(RecordCountersThreads, ExactSumsWhileSlotsChurnAndFolds) {
    const int nthreads = GetParam();
    const long perThread = 40000 / nthreads;
    th_setup(4, 3);
    th_cmd("portvrf add 0 1");
    th_cmd("portvrf add 2 1");
    th_cmd("neigh4 add 100 10.0.2.2 02:00:00:00:02:02 1 02:00:00:00:02:01 2");
    th_cmd("route4 add 10.1.0.0 16 100 0 1");
    bytes frame = eth("02:00:00:00:00:02", "02:00:00:00:00:01", 0x0800,
                      ipv4("192.0.2.9", "10.1.1.7", 17, 64, hx("0001 0002 000c 0000 6869 6869")));
    th_rx(0, frame);
    ASSERT_EQ(th_takeSent().size(), 1u);
    vrf2rib_entry *vrf = vrf4_find(1);
    route4_entry *rt = static_cast<route4_entry *>(tree_match4(&vrf->routes, 0x0a010107));
    neigh_entry *nb = neigh(100);
    ASSERT_NE(rt, nullptr);
    ASSERT_NE(nb, nullptr);
    // One frame's worth of each counter.
    const int64_t vb = vrf->bytes, rb = rt->bytes, nbb = nb->bytes;
    ASSERT_EQ(vrf->packets, 1);
    ASSERT_EQ(rt->packets, 1);
    ASSERT_EQ(nb->packets, 1);

    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread writer([&] {
        for (int round = 0; !stop.load(); round++) {
            for (int i = 0; i < 3000; i++)
                th_cmd("route4 add 10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250) + " 32 100 0 1");
            for (int i = 0; i < 50; i++)
                th_cmd("neigh4 add " + std::to_string(200 + i) + " 10.0.2.9 02:00:00:00:09:09 1 02:00:00:00:09:08 2");
            for (int i = 0; i < 3000; i++)
                th_cmd("route4 del 10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250) + " 32");
            for (int i = 0; i < 50; i++) th_cmd("neigh4 del " + std::to_string(200 + i) + " 10.0.2.9 x 1");
        }
    });
    std::thread folder([&] {
        while (!stop.load()) foldCounters();
    });
    std::thread drainer([&] {
        while (!stop.load()) {
            sent += (long)th_takeSent().size();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<std::thread> pts;
    for (int t = 0; t < nthreads; t++)
        pts.emplace_back([&] {
            packetContext ctx;
            memset(&ctx, 0, sizeof ctx);
            ASSERT_EQ(initContext(&ctx), 0);
            for (long n = 0; n < perThread; n++) {
                if (ctx.packetBuf == nullptr) {
                    ASSERT_EQ(allocPack(&ctx.packetHandle, &ctx.packetBuf, QX_PACKET_BUF, nullptr), 0);
                }
                memcpy(ctx.packetBuf + QX_HEADROOM, frame.data(), frame.size());
                ctx.stat = ifaceStat[0];
                processDataPacket(&ctx, (int)frame.size(), 0);
                ASSERT_EQ(refillContext(&ctx), 0);
            }
        });
    for (auto &t : pts) t.join();
    stop = true;
    writer.join();
    folder.join();
    drainer.join();
    sent += (long)th_takeSent().size();
    foldCounters();
    const long total = 1 + perThread * nthreads;
    EXPECT_EQ(sent, total - 1);
    EXPECT_EQ(vrf->packets, total);
    EXPECT_EQ(vrf->bytes, total * vb);
    EXPECT_EQ(rt->packets, total);
    EXPECT_EQ(rt->bytes, total * rb);
    EXPECT_EQ(nb->packets, total);
    EXPECT_EQ(nb->bytes, total * nbb);
}

INSTANTIATE_TEST_SUITE_P(Threads, RecordCountersThreads, ::testing::Values(1, 2, 4),
                         [](const ::testing::TestParamInfo<int> &i) { return std::to_string(i.param); });

}  // namespace
