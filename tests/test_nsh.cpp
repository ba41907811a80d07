// NSH service chaining: header checks, TTL, forwarding with the record's
// path word, the end of a chain into IPv4, MPLS and Ethernet, and the
// wrapping of an nshconn port.
#include <gtest/gtest.h>

#include "containers/table.h"
#include "quarx.h"
#include "testhost.h"

namespace {

const char *D = "020000000001";
const char *S = "020000000002";
const char *ND = "0a0000000005";  // neighbour 5, on port 2
const char *NS = "0b0000000005";

// Base header word: version, O, U, TTL, length in words; then MD type,
// next protocol, SPI and SI.
bytes nsh(int flags, int ttl, int words, int next, uint32_t spi, int si) {
    uint32_t w = ((uint32_t)flags << 12) | ((uint32_t)ttl << 6) | (uint32_t)words;
    return bytes{(uint8_t)(w >> 8),    (uint8_t)w,          0x02,         (uint8_t)next,
                 (uint8_t)(spi >> 16), (uint8_t)(spi >> 8), (uint8_t)spi, (uint8_t)si};
}

constexpr int kU = 1, kO = 2, kV1 = 4;

bytes punted(int port, const bytes &rest) {
    bytes h{(uint8_t)(port >> 24), (uint8_t)(port >> 16), (uint8_t)(port >> 8), (uint8_t)port};
    return cat(cat(h, hx(std::string(D) + S)), rest);
}

const bytes kPayload = hx("0102030405060708");
const bytes kUdp = hx("11112222000c0000abcd");

class Nsh : public ::testing::Test {
protected:
    void SetUp() override {
        th_setup(4, 3);
        th_cmd("nshpack add 1 1");
        th_cmd("neigh4 add 5 10.0.0.5 0a:00:00:00:00:05 1 0b:00:00:00:00:05 2");
        th_cmd("portvrf add 2 1");
    }
    ifaceStat_entry &st(int p) { return *ifaceStat[p]; }
};

}  // namespace

TEST_F(Nsh, ForwardsOutOfAPortWithThePathWordOfTheRecord) {
    th_cmd("nshifc add 100 5 2 0e:00:00:00:00:01 0e:00:00:00:00:02 200 9");
    bytes in = eth(D, S, 0x894f, cat(nsh(0, 63, 2, 3, 100, 5), kPayload));
    th_rx(1, in);
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 2);
    // TTL one less; the index is the record's, not the received one less one.
    EXPECT_EQ(th.sent[0].data, eth("0e0000000002", "0e0000000001", 0x894f, cat(nsh(0, 62, 2, 3, 200, 9), kPayload)));
    nsh_entry *r = nullptr;
    int32_t key[2] = {100, 5};
    r = table_get<nsh_entry>(&nsh_table, key);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->packets, 1);
    EXPECT_EQ(r->bytes, (int64_t)in.size());
    EXPECT_EQ(st(1).nshPackets, 1);
}

TEST_F(Nsh, HeaderBitsAndTtlDecideBeforeTheLookup) {
    th_cmd("nshnei add 100 5 5 200 9");
    struct {
        int flags;
        int ttl;
        int verdict;  // 0 forwarded, 1 dropped, 2 punted
        const char *why;
    } cases[] = {
        {kU, 63, 0, "U bit accepted"},        {kO, 63, 1, "O bit dropped"}, {kV1, 63, 1, "version 1 dropped"},
        {0, 2, 0, "TTL 2 leaves with TTL 1"}, {0, 1, 2, "TTL 1 punted"},    {0, 0, 2, "TTL 0 punted"},
    };
    int64_t drops = 0;
    for (auto &c : cases) {
        th.sent.clear();
        bytes body = cat(nsh(c.flags, c.ttl, 2, 3, 100, 5), kPayload);
        th_rx(1, eth(D, S, 0x894f, body));
        if (c.verdict == 1) {
            EXPECT_TRUE(th.sent.empty()) << c.why;
            EXPECT_EQ(st(1).dropPackets, ++drops) << c.why;
        } else if (c.verdict == 2) {
            ASSERT_EQ(th.sent.size(), 1u) << c.why;
            EXPECT_EQ(th.sent[0].data, punted(1, cat(hx("894f"), body))) << c.why;
        } else {
            ASSERT_EQ(th.sent.size(), 1u) << c.why;
            EXPECT_EQ(th.sent[0].data, eth(ND, NS, 0x894f, cat(nsh(c.flags, c.ttl - 1, 2, 3, 200, 9), kPayload)))
                << c.why;
        }
    }
    // The TTL punt is an exception: it spends the budget.
    punts = -1;
    th.sent.clear();
    th_rx(1, eth(D, S, 0x894f, cat(nsh(0, 1, 2, 3, 100, 5), kPayload)));
    EXPECT_TRUE(th.sent.empty());
    EXPECT_EQ(st(1).dropPackets, drops + 1);
}

TEST_F(Nsh, ServicePathsWithTheTopBitAreLookedUpUnsigned) {
    th_cmd("nshnei add 8388608 1 5 16777215 255");
    th_rx(1, eth(D, S, 0x894f, cat(nsh(0, 63, 2, 3, 0x800000, 1), kPayload)));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].data, eth(ND, NS, 0x894f, cat(nsh(0, 62, 2, 3, 0xffffff, 255), kPayload)));
}

TEST_F(Nsh, UnknownPathsAndMissingNeighboursDrop) {
    th_cmd("nshnei add 100 5 9 200 9");
    th_rx(1, eth(D, S, 0x894f, cat(nsh(0, 63, 2, 3, 100, 6), kPayload)));
    th_rx(1, eth(D, S, 0x894f, cat(nsh(0, 63, 2, 3, 100, 5), kPayload)));
    th_rx(1, eth(D, S, 0x894f, hx("0fc20203000064")));  // service path header cut short
    EXPECT_TRUE(th.sent.empty());
    EXPECT_EQ(st(1).dropPackets, 3);
}

TEST_F(Nsh, EndOfChainHandsTheInnerPacketOn) {
    th_cmd("route4 add 10.9.0.0 16 5 x 1");
    th_cmd("label4 add 100 5 0 300");  // port 1 has MPLS off
    th_cmd("nshloc add 100 6 1");
    bytes v4 = ipv4("10.1.0.1", "10.9.0.1", 17, 64, kUdp);
    bytes meta = hx("aabbccdd");
    struct {
        bytes body;
        bytes out;  // empty: nothing sent
        int port;
        const char *why;
    } cases[] = {
        {cat(cat(nsh(0, 63, 3, 1, 100, 6), meta), v4), eth(ND, NS, 0x0800, ipv4("10.1.0.1", "10.9.0.1", 17, 63, kUdp)),
         2, "IPv4 routed in the record's VRF, behind a header with metadata"},
        {cat(nsh(0, 63, 2, 5, 100, 6), hx("00064140 cafe")), eth(ND, NS, 0x8847, hx("0012c13f cafe")), 2,
         "MPLS label-switched though the port has MPLS off"},
        {cat(nsh(0, 63, 2, 3, 100, 6), eth("0c0000000001", "0c0000000002", 0x0806, kPayload)),
         punted(1, cat(hx("0806"), kPayload)), 3,
         "Ethernet received again on the port: its ARP punted with the outer addresses"},
        {cat(nsh(0, 63, 2, 4, 100, 6), kPayload), {}, 0, "an unknown next protocol ends quietly"},
    };
    for (auto &c : cases) {
        th.sent.clear();
        th_rx(1, eth(D, S, 0x894f, c.body));
        if (c.out.empty()) {
            EXPECT_TRUE(th.sent.empty()) << c.why;
            continue;
        }
        ASSERT_EQ(th.sent.size(), 1u) << c.why;
        EXPECT_EQ(th.sent[0].port, c.port) << c.why;
        EXPECT_EQ(th.sent[0].data, c.out) << c.why;
    }
    EXPECT_EQ(st(1).dropPackets, 0);
    // A header length pointing past the frame is dropped and counted.
    th_rx(1, eth(D, S, 0x894f, cat(nsh(0, 63, 63, 1, 100, 6), v4)));
    EXPECT_EQ(st(1).dropPackets, 1);
}

TEST_F(Nsh, ConnectPortWrapsEveryFrame) {
    th_cmd("nshconn add 0 300 4");
    th_cmd("nshnei add 300 4 5 301 3");
    bytes in = eth(D, S, 0x0800, kPayload);
    th_rx(0, in);
    ASSERT_EQ(th.sent.size(), 1u);
    // version 0, TTL 63 less one, 2 words, MD type 2, next protocol Ethernet
    EXPECT_EQ(th.sent[0].data, eth(ND, NS, 0x894f, cat(hx("0f820203 00012d03"), in)));
    th_cmd("nshconn add 0 302 4");  // no record for the port's path
    th_rx(0, in);
    EXPECT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(st(0).dropPackets, 1);
}

// The end of a chain with Ethernet inside receives the inner frame again
// on the port from the port lookup on: the port's own steps (here its
// mirror) run a second time, for the inner frame.
TEST_F(Nsh, EthernetAtTheEndOfAChainRunsThePortStepsAgain) {
    th_cmd("nshloc add 100 6 1");
    th_cmd("monitor add 1 0 x x 1 1500");
    bytes inner = eth("0c0000000001", "0c0000000002", 0x0806, kPayload);
    bytes body = cat(nsh(0, 63, 2, 3, 100, 6), inner);
    th_rx(1, eth(D, S, 0x894f, body));
    std::vector<bytes> mirrored = th_sent(0);
    ASSERT_EQ(mirrored.size(), 2u);
    EXPECT_EQ(mirrored[0], eth(D, S, 0x894f, body));
    EXPECT_EQ(mirrored[1], eth(D, S, 0x0806, kPayload));
    ASSERT_EQ(th_sent(3).size(), 1u);  // and the inner ARP is punted
}
