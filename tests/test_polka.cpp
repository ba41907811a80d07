// PolKA source routing: the CRC-16 table builder, the remainder against a
// plain GF(2) reference, unicast forwarding, multicast copies, local
// delivery of stacked headers, and the header PolKA routes push.
#include <gtest/gtest.h>

#include <cstring>

#include "containers/table.h"
#include "quarx.h"
#include "testhost.h"

namespace {

const char *D = "020000000001";
const char *S = "020000000002";

std::string nd(int id) {
    char b[13];
    snprintf(b, sizeof b, "0a00000000%02x", id);
    return b;
}
std::string ns(int id) {
    char b[13];
    snprintf(b, sizeof b, "0b00000000%02x", id);
    return b;
}

// The route identifier as a polynomial over GF(2), reduced bit by bit
// modulo x^16 + poly: the reference for the table-driven remainder.
uint32_t refRemainder(const bytes &id, uint32_t poly) {
    uint32_t r = 0;
    for (uint8_t byte : id) {
        for (int bit = 7; bit >= 0; bit--) {
            r = (r << 1) | ((byte >> bit) & 1u);
            if (r & 0x10000) r ^= 0x10000 | (poly & 0xffff);
        }
    }
    return r;
}

bytes header(int version, int ttl, uint16_t next, const bytes &id) {
    bytes h{(uint8_t)version, (uint8_t)ttl, (uint8_t)(next >> 8), (uint8_t)next};
    return cat(h, id);
}

// A route identifier whose remainder is r: its last two bytes, nothing
// above them.
bytes idOf(uint32_t r) {
    bytes id(16, 0);
    id[14] = (uint8_t)(r >> 8);
    id[15] = (uint8_t)r;
    return id;
}

const bytes kUdp = hx("11112222000c0000abcd");

class Polka : public ::testing::Test {
protected:
    void SetUp() override {
        th_setup(4, 3);
        th_cmd("portvrf add 1 1");
        for (int id = 5; id <= 7; id++)
            th_cmd("neigh4 add " + std::to_string(id) + " 10.0.0." + std::to_string(id) + " 0a:00:00:00:00:0" +
                   std::to_string(id) + " 1 0b:00:00:00:00:0" + std::to_string(id) + " 2");
        th_cmd("portvrf add 2 1");
        th_cmd("route4 add 10.9.0.0 16 5 x 1");
    }
    ifaceStat_entry &st(int p) { return *ifaceStat[p]; }
    polka_entry *index(table_head *tab, int vrf, int idx) {
        vrf2rib_entry *v = table_get1<vrf2rib_entry>(tab, vrf);
        return v ? table_get1<polka_entry>(&v->polka, idx) : nullptr;
    }
};

}  // namespace

TEST(PolkaTable, BuilderIsTheCrc16OfThePolynomialsLow16Bits) {
    uint32_t t[256];
    crc16mktab(t, 4129);
    EXPECT_EQ(t[1], 0x1021u);
    EXPECT_EQ(t[2], 0x2042u);
    EXPECT_EQ(t[3], 0x3063u);
    uint32_t c = 0;
    for (const char *p = "123456789"; *p; p++) c = ((c << 8) & 0xffff) ^ t[(c >> 8) ^ (uint8_t)*p];
    EXPECT_EQ(c, 0x31c3u);  // CRC-16/XMODEM check value
    uint32_t a[256], b[256];
    crc16mktab(a, 98309);  // 0x18005: with its x^16 term
    crc16mktab(b, 32773);
    EXPECT_EQ(memcmp(a, b, sizeof a), 0);
    for (uint32_t v : a) EXPECT_LT(v, 65536u);
}

TEST_F(Polka, UnicastGoesToTheIndexOfTheRemainder) {
    // Route identifiers with every byte in play, against the reference.
    bytes ids[] = {hx("0123456789abcdef fedcba9876543210"), hx("ffffffffffffffff ffffffffffffffff"),
                   hx("8000000000000000 0000000000000001")};
    for (uint32_t poly : {4129u, 32773u, 4129u | 0x10000u}) {
        th_cmd("polkapoly add 1 " + std::to_string(poly));
        for (const bytes &id : ids) {
            uint32_t r = refRemainder(id, poly);
            ASSERT_NE(r, 0u);
            th_cmd("polkaidx add " + std::to_string(r) + " 1 6");
            th.sent.clear();
            th_rx(1, eth(D, S, 0x8842, cat(header(0, 64, 0x0800, id), kUdp)));
            ASSERT_EQ(th.sent.size(), 1u) << poly << " " << tohex(id);
            // Only the TTL changed.
            EXPECT_EQ(th.sent[0].data, eth(nd(6), ns(6), 0x8842, cat(header(0, 63, 0x0800, id), kUdp)));
            EXPECT_EQ(index(&vrf2rib4_table, 1, (int)r)->packets, 1);
            th_cmd("polkaidx del " + std::to_string(r) + " 1 6");
        }
    }
}

TEST_F(Polka, TtlAndMissingStateStopTheFrame) {
    th_cmd("polkapoly add 1 4129");
    th_cmd("polkaidx add 7 1 5");
    th_cmd("polkaidx add 8 1 9");  // no such neighbour
    th_cmd("portvrf add 0 4");     // a VRF without a record
    struct {
        int port;
        int ttl;
        uint32_t r;
        int verdict;  // 0 sent, 1 dropped, 2 punted
        const char *why;
    } cases[] = {
        {1, 2, 7, 0, "TTL 2 leaves with TTL 1"},
        {1, 1, 7, 2, "TTL 1 punted"},
        {1, 0, 7, 2, "TTL 0 punted"},
        {1, 64, 9, 1, "no index record for the remainder"},
        {1, 64, 8, 1, "the index's neighbour is missing"},
        {0, 64, 7, 1, "the port's VRF has no record"},
        {2, 64, 7, 1, "no polynomial on the receiving port"},
    };
    int64_t drops = 0;
    for (auto &c : cases) {
        th.sent.clear();
        bytes body = cat(header(0, c.ttl, 0x0800, idOf(c.r)), kUdp);
        th_rx(c.port, eth(D, S, 0x8842, body));
        if (c.verdict == 1) {
            EXPECT_TRUE(th.sent.empty()) << c.why;
            EXPECT_EQ(st(0).dropPackets + st(1).dropPackets + st(2).dropPackets, ++drops) << c.why;
            continue;
        }
        ASSERT_EQ(th.sent.size(), 1u) << c.why;
        if (c.verdict == 0) {
            EXPECT_EQ(th.sent[0].data, eth(nd(5), ns(5), 0x8842, cat(header(0, c.ttl - 1, 0x0800, idOf(c.r)), kUdp)));
        } else {
            EXPECT_EQ(th.sent[0].port, 3) << c.why;
            bytes port{0, 0, 0, 1};
            EXPECT_EQ(th.sent[0].data, cat(port, eth(D, S, 0x8842, body))) << c.why;
        }
    }
}

TEST_F(Polka, RemainderZeroEndsThePathAndStackedHeadersAreBothRemoved) {
    th_cmd("polkapoly add 1 4129");
    bytes v4 = ipv4("10.1.0.1", "10.9.0.1", 17, 64, kUdp);
    bytes routed = eth(nd(5), ns(5), 0x0800, ipv4("10.1.0.1", "10.9.0.1", 17, 63, kUdp));
    bytes zero = idOf(0x1021);
    zero[13] = 1;  // x^16 + x^12 + x^5 + 1 itself: remainder 0
    ASSERT_EQ(refRemainder(zero, 4129), 0u);
    th_rx(1, eth(D, S, 0x8842, cat(header(0, 64, 0x0800, zero), v4)));
    th_rx(1, eth(D, S, 0x8842, cat(cat(header(0, 64, 0x8842, zero), header(0, 9, 0x0800, idOf(0))), v4)));
    ASSERT_EQ(th.sent.size(), 2u);
    EXPECT_EQ(th.sent[0].data, routed);
    EXPECT_EQ(th.sent[1].data, routed);
    EXPECT_EQ(st(1).polkaPackets, 3);
}

TEST_F(Polka, MulticastCopiesByPositionOfTheIndexRecords) {
    th_cmd("mpolkapoly add 1 4129");
    th_cmd("mpolkaidx add 0 1 5");
    th_cmd("mpolkaidx add 10 1 6");  // positions count, not index values
    th_cmd("mpolkaidx add 20 1 7");
    bytes v4 = ipv4("10.1.0.1", "10.9.0.1", 17, 64, kUdp);
    auto copy = [&](int n, uint32_t r) { return eth(nd(n), ns(n), 0x8842, cat(header(1, 63, 0x0800, idOf(r)), v4)); };
    bytes routed = eth(nd(5), ns(5), 0x0800, ipv4("10.1.0.1", "10.9.0.1", 17, 63, kUdp));
    struct {
        uint32_t r;
        std::vector<bytes> out;
        const char *why;
    } cases[] = {
        {0x0006, {copy(5, 6), copy(6, 6)}, "bits 1 and 2: the first two records, no local delivery"},
        {0x0001, {routed}, "bit 0 alone: local delivery only"},
        {0x000f, {copy(5, 15), copy(6, 15), copy(7, 15), routed}, "every record, then local delivery"},
    };
    for (auto &c : cases) {
        th.sent.clear();
        th_rx(1, eth(D, S, 0x8842, cat(header(1, 64, 0x0800, idOf(c.r)), v4)));
        ASSERT_EQ(th.sent.size(), c.out.size()) << c.why;
        for (size_t i = 0; i < c.out.size(); i++) EXPECT_EQ(th.sent[i].data, c.out[i]) << c.why << " #" << i;
    }
    EXPECT_EQ(index(&vrf2rib6_table, 1, 0)->packets, 2);
    EXPECT_EQ(index(&vrf2rib6_table, 1, 20)->packets, 1);
    EXPECT_EQ(st(1).dropPackets, 0);
}

TEST_F(Polka, OnlyFifteenPositionsReceiveCopiesEachInAFreshBuffer) {
    th_cmd("mpolkapoly add 1 4129");
    for (int i = 0; i < 17; i++) th_cmd("mpolkaidx add " + std::to_string(i) + " 1 " + (i == 3 ? "99" : "5"));
    th.sendTakes = true;  // every copy's buffer goes to the host
    int before = th.allocCalls;
    th_rx(1, eth(D, S, 0x8842, cat(header(1, 64, 0x0800, idOf(0xfffe)), kUdp)));
    // positions 0 to 14 but the one without a neighbour
    ASSERT_EQ(th.sent.size(), 14u);
    for (auto &s : th.sent)
        EXPECT_EQ(s.data, eth(nd(5), ns(5), 0x8842, cat(header(1, 63, 0x0800, idOf(0xfffe)), kUdp)));
    EXPECT_GE(th.allocCalls - before, 14);
    EXPECT_EQ(index(&vrf2rib6_table, 1, 3)->packets, 1) << "counted though no copy left";
    EXPECT_EQ(index(&vrf2rib6_table, 1, 14)->packets, 1);
    EXPECT_EQ(index(&vrf2rib6_table, 1, 15)->packets, 0);
    EXPECT_EQ(index(&vrf2rib6_table, 1, 16)->packets, 0);
    EXPECT_EQ(st(1).dropPackets, 0);
}

TEST_F(Polka, RoutesPushTheHeaderWithTheRoutingTtl) {
    th_cmd("polroute4 add 10.9.0.0 16 6 x 1 0123456789abcdeffedcba9876543210");
    th_cmd("mpolroute4 add 10.8.0.0 16 7 x 1 00000000000000000000000000000006");
    bytes id = hx("0123456789abcdeffedcba9876543210");
    th_rx(1, eth(D, S, 0x0800, ipv4("10.1.0.1", "10.9.0.1", 17, 64, kUdp)));
    th_cmd("mplsttl4 add 1 0");  // labels and PolKA headers get TTL 255
    th_rx(1, eth(D, S, 0x0800, ipv4("10.1.0.1", "10.8.0.1", 17, 64, kUdp)));
    ASSERT_EQ(th.sent.size(), 2u);
    EXPECT_EQ(th.sent[0].data,
              eth(nd(6), ns(6), 0x8842, cat(header(0, 63, 0x0800, id), ipv4("10.1.0.1", "10.9.0.1", 17, 63, kUdp))));
    EXPECT_EQ(th.sent[1].data, eth(nd(7), ns(7), 0x8842,
                                   cat(header(1, 255, 0x0800, idOf(6)), ipv4("10.1.0.1", "10.8.0.1", 17, 63, kUdp))));
}

// Local delivery dispatches what the header carried on the same port: the
// port's own steps (here the mirror) ran once for the frame and do not run
// again for the inner packet.
TEST_F(Polka, LocalDeliveryDoesNotRunThePortStepsTwice) {
    th_cmd("polkapoly add 1 4129");
    th_cmd("monitor add 1 0 x x 1 1500");
    bytes zero = idOf(0x1021);
    zero[13] = 1;
    bytes v4 = ipv4("10.1.0.1", "10.9.0.1", 17, 64, kUdp);
    th_rx(1, eth(D, S, 0x8842, cat(header(0, 64, 0x0800, zero), v4)));
    EXPECT_EQ(th_sent(0).size(), 1u);  // one mirror copy
    EXPECT_EQ(th_sent(2).size(), 1u);  // and the routed packet
}

TEST_F(Polka, IndexAndPolynomialCommands) {
    // A del still makes the VRF record, in the table of its family.
    th_cmd("polkaidx del 3 40 5");
    th_cmd("mpolkaidx del 3 41 5");
    EXPECT_NE(table_get1<vrf2rib_entry>(&vrf2rib4_table, 40), nullptr);
    EXPECT_EQ(table_get1<vrf2rib_entry>(&vrf2rib6_table, 40), nullptr);
    EXPECT_NE(table_get1<vrf2rib_entry>(&vrf2rib6_table, 41), nullptr);
    EXPECT_EQ(table_get1<vrf2rib_entry>(&vrf2rib4_table, 41), nullptr);

    // An add over an existing index replaces it whole, counters included.
    th_cmd("polkapoly add 1 4129");
    th_cmd("polkaidx add 7 1 5");
    th_rx(1, eth(D, S, 0x8842, cat(header(0, 64, 0x0800, idOf(7)), kUdp)));
    ASSERT_EQ(index(&vrf2rib4_table, 1, 7)->packets, 1);
    th_cmd("polkaidx add 7 1 6");
    EXPECT_EQ(index(&vrf2rib4_table, 1, 7)->packets, 0);
    EXPECT_EQ(index(&vrf2rib4_table, 1, 7)->nexthop, 6);

    // The poly commands keep the builder's table under the port, one table
    // per family; a del removes it and the port's PolKA frames drop.
    uint32_t want[256];
    crc16mktab(want, 32773);
    th_cmd("mpolkapoly add 2 32773");
    polkaPoly_entry *p = table_get1<polkaPoly_entry>(&mpolkaPoly_table, 2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memcmp(p->table, want, sizeof want), 0);
    EXPECT_EQ(table_get1<polkaPoly_entry>(&polkaPoly_table, 2), nullptr);
    th_cmd("polkapoly del 1");
    EXPECT_EQ(table_get1<polkaPoly_entry>(&polkaPoly_table, 1), nullptr);
    th.sent.clear();
    th_rx(1, eth(D, S, 0x8842, cat(header(0, 64, 0x0800, idOf(7)), kUdp)));
    EXPECT_TRUE(th.sent.empty());
    EXPECT_EQ(st(1).dropPackets, 1);
}
