// PPPoE access: session frames decapsulated onto the session's port by
// their PPP protocol, control traffic punted, unknown sessions dropped,
// and the two session commands with their neighbours.
#include <gtest/gtest.h>

#include "containers/table.h"
#include "quarx.h"
#include "testhost.h"

namespace {

// Feeds hand-built PPPoE frames to the receive path and checks what is sent, counted or stored.
// SetUp creates one session on port 1, whose traffic is treated as arriving on port 10, and a
// route in VRF 1 that leaves through neighbour 5 on port 2. Tests then give port 10 the VRF, MPLS
// or bridge setting they need, because the inner packet obeys port 10's settings while the
// interface counters stay with the receiving port. Port 10 starts without any mode, so a test must
// set it before sending IPv4.
const char *D = "020000000001";
const char *S = "020000000002";
const char *ND = "0a0000000005";  // neighbour 5, on port 2
const char *NS = "0b0000000005";

// The commands take the same number in decimal: 0x1234 is the 4660 in SetUp.
constexpr int kSession = 0x1234;
constexpr int kAclport = 10;

// PPPoE session header (version/type 0x11, code 0, session, length), the
// PPP protocol, then the payload.
bytes session(int id, uint16_t ppp, const bytes &payload) {
    // The length covers the two protocol bytes and the payload, but not the six header bytes
    // before them. A 12-byte payload gives 14, sent as 00 0e.
    int len = 2 + (int)payload.size();
    bytes h{0x11,        0x00, (uint8_t)(id >> 8), (uint8_t)id, (uint8_t)(len >> 8), (uint8_t)len, (uint8_t)(ppp >> 8),
            (uint8_t)ppp};
    return eth(D, S, 0x8864, cat(h, payload));
}

// A punted frame carries the receiving port in front as four big-endian bytes, so port 1 gives 00
// 00 00 01.
bytes punted(int port, const bytes &frame) {
    bytes h{(uint8_t)(port >> 24), (uint8_t)(port >> 16), (uint8_t)(port >> 8), (uint8_t)port};
    return cat(h, frame);
}

pppoe_entry *sessionRec(int port, int id) {
    // Sessions are keyed by port first and id second, so the same id may exist on several ports.
    int32_t key[2] = {port, id};
    return table_get<pppoe_entry>(&pppoe_table, key);
}

class Pppoe : public ::testing::Test {
protected:
    void SetUp() override {
        th_setup(4, 3);
        // In order: session port 10, receiving port 1, neighbour 20, a 0, session 4660 and the two
        // MAC addresses.
        th_cmd("pppoe add 10 1 20 0 4660 0c:00:00:00:00:01 0c:00:00:00:00:02");
        th_cmd("neigh4 add 5 10.0.0.5 0a:00:00:00:00:05 1 0b:00:00:00:00:05 2");
        th_cmd("portvrf add 2 1");
        th_cmd("route4 add 10.9.0.0 16 5 x 1");
    }
    ifaceStat_entry &st(int p) { return *ifaceStat[p]; }
};

const bytes kUdp = hx("11112222000c0000abcd");

}  // namespace

TEST_F(Pppoe, SessionFrameIsRoutedOnTheSessionsPort) {
    // The route lives in VRF 1, so the session's port has to join it before the inner packet can
    // be routed.
    th_cmd("portvrf add 10 1");
    bytes f = session(kSession, 0x0021, ipv4("10.1.0.1", "10.9.0.1", 17, 64, kUdp));
    th_rx(1, f);
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 2);
    // The PPPoE and PPP headers are gone, the TTL has dropped from 64 to 63 and the MAC addresses
    // are those of neighbour 5.
    EXPECT_EQ(th.sent[0].data, eth(ND, NS, 0x0800, ipv4("10.1.0.1", "10.9.0.1", 17, 63, kUdp)));
    EXPECT_EQ(st(1).pppoePackets, 1);
    // Both the port and the session count the whole received frame, outer headers included.
    EXPECT_EQ(st(1).pppoeBytes, (int64_t)f.size());
    EXPECT_EQ(sessionRec(1, kSession)->packets, 1);
    EXPECT_EQ(sessionRec(1, kSession)->bytes, (int64_t)f.size());
}

TEST_F(Pppoe, ControlProtocolsArePuntedPastAnExhaustedBudget) {
    // A negative budget stops punts that are subject to it; these control frames must still get
    // through.
    punts = -1;
    for (uint16_t proto : {0xc021, 0x8021, 0xc023}) {
        th.sent.clear();
        bytes f = session(kSession, proto, hx("0901000c 01020304 05060708"));
        th_rx(1, f);
        ASSERT_EQ(th.sent.size(), 1u) << proto;
        // Punted from the receiving port, the PPPoE header still in place.
        EXPECT_EQ(th.sent[0].data, punted(1, f)) << proto;
    }
    EXPECT_EQ(sessionRec(1, kSession)->packets, 3);
}

TEST_F(Pppoe, UnknownSessionsAndProtocolsAreDropped) {
    // With the VRF in place, the IPv4 case can fail only because its session is looked up on port
    // 0 and not on port 1.
    th_cmd("portvrf add 10 1");
    bytes lcp = hx("0901000c 01020304 05060708");
    struct {
        int port;
        bytes frame;
        const char *why;
    } cases[] = {
        {1, session(kSession + 1, 0xc021, lcp), "LCP of an unknown session"},
        {0, session(kSession, 0x0021, ipv4("10.1.0.1", "10.9.0.1", 17, 64, kUdp)), "the session on another port"},
        {1, session(kSession, 0x0023, lcp), "a PPP protocol without an ethertype"},
        {1, eth(D, S, 0x8864, hx("1100123400")), "a PPPoE header cut short"},
    };
    int64_t drops = 0;
    for (auto &c : cases) {
        th_rx(c.port, c.frame);
        drops++;
        // The cases arrive on two ports, so the drops of both are added; each frame must add
        // exactly one.
        EXPECT_EQ(st(0).dropPackets + st(1).dropPackets, drops) << c.why;
    }
    EXPECT_TRUE(th.sent.empty());
}

TEST_F(Pppoe, MplsInsideFollowsTheSessionPortsSetting) {
    th_cmd("label4 add 100 5 0 300");
    bytes f = session(kSession, 0x0281, hx("00064140 cafe"));  // label 100, S, TTL 64
    th_rx(1, f);
    EXPECT_TRUE(th.sent.empty()) << "MPLS is off on the session's port";
    EXPECT_EQ(st(1).dropPackets, 1);
    // The switch is set on port 10, not on port 1 where the frame arrives.
    th_cmd("mplspack add 10 1");
    th_rx(1, f);
    ASSERT_EQ(th.sent.size(), 1u);
    // Label 100 is swapped for 300 (0x12c), the bottom-of-stack bit is kept and the TTL goes from
    // 0x40 to 0x3f.
    EXPECT_EQ(th.sent[0].data, eth(ND, NS, 0x8847, hx("0012c13f cafe")));
}

TEST_F(Pppoe, BridgedEthernetEntersTheSessionPortsBridge) {
    bytes inner = eth("02000000000b", "02000000000a", 0x9000, hx("0102030405060708"));
    bytes f = session(kSession, 0x0031, cat(hx("0001"), inner));
    th_rx(1, f);
    EXPECT_TRUE(th.sent.empty()) << "the session's port is not in bridge mode";
    // The frame is counted as bridged Ethernet before the missing bridge mode gets it dropped, so
    // both counters rise.
    EXPECT_EQ(st(1).tebPackets, 1);
    EXPECT_EQ(st(1).dropPackets, 1);
    th_cmd("portbridge add 10 4");
    // The inner source address sits behind the session's port and the destination behind port 0.
    // The frame therefore leaves on port 0 exactly as it was inside, without the two bytes that
    // preceded it.
    th_cmd("bridgemac add 4 02:00:00:00:00:0a 10");
    th_cmd("bridgemac add 4 02:00:00:00:00:0b 0");
    th_rx(1, f);
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 0);
    EXPECT_EQ(th.sent[0].data, inner);
}

TEST_F(Pppoe, CommandsWriteTheSessionAndItsNeighbourTogether) {
    pppoe_entry *s = sessionRec(1, kSession);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->aclport, kAclport);
    EXPECT_EQ(s->neighbor, 20);
    neigh_entry *n = table_get1<neigh_entry>(&neigh_table, 20);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->cmd, 2);
    EXPECT_EQ(n->port, 1);
    EXPECT_EQ(n->aclport, kAclport);
    EXPECT_EQ(n->instance, kSession);
    EXPECT_EQ(tohex(bytes(n->dmac, n->dmac + 6)), "0c0000000001");
    EXPECT_EQ(tohex(bytes(n->smac, n->smac + 6)), "0c0000000002");
    th_cmd("pppoe del 10 1 20 0 4660 0c:00:00:00:00:01 0c:00:00:00:00:02");
    EXPECT_EQ(sessionRec(1, kSession), nullptr);
    EXPECT_EQ(table_get1<neigh_entry>(&neigh_table, 20), nullptr);

    // Here the neighbour and the session use different ports: the 2 is where the neighbour sends,
    // the 1 is where the session is looked up. The last two numbers, 500 and 600, become the
    // neighbour's source and destination ports.
    th_cmd(
        "pppwhe add 11 2 1 21 3 77 0c:00:00:00:00:01 0c:00:00:00:00:02 0d:00:00:00:00:01 "
        "0d:00:00:00:00:02 500 600");
    s = sessionRec(1, 77);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->aclport, 11);
    EXPECT_EQ(s->neighbor, 21);
    n = table_get1<neigh_entry>(&neigh_table, 21);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->cmd, 15);
    EXPECT_EQ(n->vrf, 3);
    EXPECT_EQ(n->port, 2);
    EXPECT_EQ(n->aclport, 11);
    EXPECT_EQ(n->instance, 77);
    EXPECT_EQ(tohex(bytes(n->dmac2, n->dmac2 + 6)), "0d0000000001");
    EXPECT_EQ(tohex(bytes(n->smac2, n->smac2 + 6)), "0d0000000002");
    EXPECT_EQ(n->srcPort, 500);
    EXPECT_EQ(n->dstPort, 600);
    // The ids are enough to delete both records; the addresses and ports can be left out.
    th_cmd("pppwhe del 11 2 1 21 3 77");
    EXPECT_EQ(sessionRec(1, 77), nullptr);
    EXPECT_EQ(table_get1<neigh_entry>(&neigh_table, 21), nullptr);
}
