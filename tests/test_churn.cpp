// Churn: the controller adds and deletes the same routes, neighbours,
// labels, VLANs, list rules and translations over and over. After the
// first round nothing may grow: tree nodes and deleted records are freed
// after their grace period, and table indexes shrink back to their
// smallest size.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "containers/table.h"
#include "containers/tree.h"
#include "runtime/retire.h"
#include "runtime/slab.h"
#include "testhost.h"

namespace {

const int kRecords = 600;

long rss_bytes() {
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

std::string n4(int i) { return std::to_string(10 + i / 256) + "." + std::to_string(i % 256) + ".0.0"; }
std::string n6(int i) { return "2001:db8:" + std::to_string(i) + "::"; }

// One round: everything added, then everything deleted.
void round_trip() {
    for (int pass = 0; pass < 2; pass++) {
        const std::string op = pass == 0 ? " add " : " del ";
        for (int i = 0; i < kRecords; i++) {
            std::string id = std::to_string(5000 + i), n = std::to_string(i);
            th_cmd("route4" + op + n4(i) + " 16 " + id + " 0 1");
            th_cmd("route6" + op + n6(i) + " 48 " + id + " 0 1");
            th_cmd("neigh4" + op + id + " 192.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
                   " 02:00:00:00:00:01 1 02:00:00:00:00:02 1");
            th_cmd("label4" + op + std::to_string(100 + i) + " " + id + " 0 " + std::to_string(200 + i));
            th_cmd("portvlan" + op + std::to_string(1000 + i) + " 1 " + std::to_string(1 + i));
            th_cmd("inacl4" + op + "1 " + n + " deny 17 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 " + n +
                   " 65535 0 0 0 0 0 0");
            th_cmd("nattrns4" + op + "1 17 10.9.0.5 " + n + " 10.1.1.7 53 10.9.9.9 4321 10.1.1.7 53");
            th_cmd("bridgemac" + op + "1 02:00:00:00:" + std::to_string(10 + i / 100) + ":" +
                   std::to_string(10 + i % 90) + " 1");
        }
    }
    // Deleted tree values and replaced trie blocks go back to the allocator
    // on the writer's next tree change after their grace period.
    usleep(5000);
    th_cmd("route4 add 1.1.1.0 24 1 0 1");
    th_cmd("route4 del 1.1.1.0 24 1 0 1");
    // And what that retired, on the next change after its grace.
    usleep(5000);
    th_cmd("route4 del 1.1.1.0 24 1 0 1");
}

TEST(Churn, SameRecordsAgainAndAgainDoNotGrowMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators keep freed memory; mallinfo2 is meaningless there";
#endif
    th_setup(4, 3);
    th_cmd("portvrf add 1 1");
    th_cmd("natcfg4 add 1 10 permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0");
    // Two rounds set the allocators' own bookkeeping (the retire ring, the
    // heap's free lists) to what the churn needs.
    round_trip();
    round_trip();
    // The heap, and beside it the trees' own memory: nodes, trie blocks and
    // the slab runs that hold them, the values and the table records.
    size_t first = mallinfo2().uordblks;
    tree_memory t1 = tree_usage();
    long slab1 = slab_bytes();
    for (int r = 0; r < 3; r++) round_trip();
    size_t later = mallinfo2().uordblks;
    tree_memory t4 = tree_usage();
    EXPECT_LE(later, first + 16 * 1024) << "after two rounds " << first << " bytes, after five " << later;
    EXPECT_EQ(t4.nodes, t1.nodes);
    EXPECT_EQ(t4.nodeBytes, t1.nodeBytes);
    EXPECT_EQ(t4.values, t1.values);
    EXPECT_LE(t4.trieBytes, t1.trieBytes);
    EXPECT_LE(slab_bytes(), slab1);
    // Nothing retired is still waiting.
    EXPECT_LT(retire_pending(), 16);
}

TEST(Churn, TableIndexesShrinkBack) {
    th_setup(4, 3);
    round_trip();
    for (table_head *t : {&neigh_table, &mpls_table, &vlanin_table, &vlanout_table, &bridge_table}) {
        EXPECT_EQ(t->count, 0);
        EXPECT_LE(t->capacity, 8);
    }
    port2vrf_entry key{};
    key.port = 1;
    port2vrf_entry *p = table_get<port2vrf_entry>(&port2vrf_table, &key);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->inacl4.count, 0);
    EXPECT_LE(p->inacl4.capacity, 1);
}

// Port records come and go with their lists: a deleted record's lists go
// with it (a re-created port starts without rules), and rounds of it do not
// grow memory.
TEST(Churn, PortRecordsWithTheirListsComeBack) {
    th_setup(4, 3);
    auto round = [] {
        for (int port = 10; port < 60; port++) {
            std::string p = std::to_string(port);
            th_cmd("portvrf add " + p + " 1");
            for (int seq = 1; seq <= 20; seq++) {
                std::string q = std::to_string(seq);
                th_cmd("inacl4 add " + p + " " + q + " deny 17 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 " + q +
                       " 65535 0 0 0 0 0 0");
                th_cmd("outacl6 add " + p + " " + q + " permit 0 0 :: :: :: :: 0 0 0 0 0 0 0 0 0 0");
            }
            th_cmd("portvrf del " + p + " 1");
        }
        usleep(5000);
        th_cmd("route4 del 1.1.1.0 24");
    };
    round();
    round();
    size_t first = mallinfo2().uordblks;
    long slab1 = slab_bytes();
    for (int r = 0; r < 3; r++) round();
    th_cmd("portvrf add 10 1");
    port2vrf_entry key{};
    key.port = 10;
    port2vrf_entry *p = table_get<port2vrf_entry>(&port2vrf_table, &key);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->inacl4.data, nullptr) << "the re-created port has no lists";
    EXPECT_EQ(p->outacl6.data, nullptr);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LE(mallinfo2().uordblks, first + 16 * 1024);
    EXPECT_LE(slab_bytes(), slab1);
#else
    (void)first;
    (void)slab1;
#endif
}

// Rounds of prefixes never seen before, added and deleted: the tree gives
// its nodes back, so memory ends where the first round left it.
TEST(Churn, NewPrefixesEveryRoundComeBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators keep freed memory";
#endif
    tree_head t;
    tree_init(&t, sizeof(route4_entry));
    long nodes0 = tree_usage().nodes;
    uint32_t next = 1;
    auto round = [&] {
        std::vector<route4_entry> added(100000);
        for (route4_entry &r : added) {
            memset(&r, 0, sizeof r);
            // /24s and /32s spread over the whole space, each new: a counter
            // through an odd multiplier never repeats.
            r.msk = (next & 1) ? 32 : 24;
            uint32_t a = next++ * 2654435761u;
            r.addr = r.msk == 24 ? a & 0xffffff00u : a;
            tree_add(&t, &r);
        }
        for (route4_entry &r : added) tree_del(&t, &r);
        usleep(5000);
        route4_entry r{};
        tree_del(&t, &r);  // reclaims what is due
    };
    // The first round carves the slab and the trie's tables; the pages of
    // those the kernel backs with huge pages may be filled in behind it, so
    // the measure starts after the second.
    round();
    round();
    long rss1 = rss_bytes();
    long slab1 = slab_bytes();
    for (int r = 0; r < 3; r++) round();
    long rss5 = rss_bytes();
    EXPECT_EQ(tree_usage().nodes, nodes0 + 1) << "only the trie's anchor stays";
    EXPECT_EQ(tree_usage().values, 0);
    EXPECT_EQ(slab_bytes(), slab1);
    EXPECT_LE(rss5, rss1 + rss1 / 20) << "after two rounds " << rss1 << " bytes, after five " << rss5;
}

}  // namespace
