// MPLS label switching: the label walk with its TTL rules, every label
// action, pseudowires, and the label commands, all through the ingress.
#include <gtest/gtest.h>

#include <cstring>

#include "containers/table.h"
#include "quarx.h"
#include "testhost.h"

namespace {

// Addresses are bare hex so that two can be joined and passed to hx as one 12-byte MAC pair, as
// the punt checks do with D + S. ND and NS must match the two MACs SetUp gives neighbour 5.
const char *D = "020000000001";
const char *S = "020000000002";
const char *ND = "0a0000000005";  // neighbour 5, on port 2
const char *NS = "0b0000000005";
const char *IA = "0c00000000aa";  // stations inside a pseudowire
const char *IB = "0c00000000bb";

// Packs one stack entry as 20 bits of label, 3 of traffic class, the bottom bit S and 8 of TTL,
// high byte first. lab(100, 5, 1, 3) is 0x00064b03, so the bytes are 00 06 4b 03. Nothing is
// masked: a tc above 7 or a ttl above 255 would spill into the field next to it.
bytes lab(uint32_t label, int tc, int s, int ttl) {
    uint32_t w = (label << 12) | (uint32_t)(tc << 9) | (uint32_t)(s << 8) | (uint32_t)ttl;
    return bytes{(uint8_t)(w >> 24), (uint8_t)(w >> 16), (uint8_t)(w >> 8), (uint8_t)w};
}

bytes cat3(const bytes &a, const bytes &b, const bytes &c) { return cat(cat(a, b), c); }

// The argument is everything behind the ethertype, payload included, so a test can also pass a
// stack that is cut short or empty.
bytes mplsFrame(const bytes &stack) { return eth(D, S, 0x8847, stack); }

bytes toNeigh(uint16_t type, const bytes &payload) { return eth(ND, NS, type, payload); }

// A punted frame is the original with its ingress port in front, as four bytes high byte first:
// port 1 gives 00000001. macs has to be the full 12 bytes, destination first, or the ethertype
// lands at the wrong offset.
bytes punted(int port, const bytes &macs, uint16_t type, const bytes &payload) {
    bytes h{(uint8_t)(port >> 24), (uint8_t)(port >> 16), (uint8_t)(port >> 8), (uint8_t)port};
    bytes t{(uint8_t)(type >> 8), (uint8_t)type};
    return cat(cat3(h, macs, t), payload);
}

// Returns nullptr when the label is not installed. A label command can replace the record, so look
// it up again after one instead of keeping the pointer.
mpls_entry *label(int l) { return table_get1<mpls_entry>(&mpls_table, l); }

// The first nibble is 0xd, neither 4 nor 6, so these bytes cannot pass for an IP header. A test
// that sends them on under an IP ethertype shows that the ethertype came from the label record.
const bytes kPayload = hx("deadbeef00112233");

class Mpls : public ::testing::Test {
protected:
    // Four ports with port 3 as the CPU port, where punts come out. Only port 1 accepts MPLS; port
    // 2 has a VRF record but no MPLS, which the port test depends on. Tests that expect absolute
    // counts rely on the counters starting at zero here.
    void SetUp() override {
        th_setup(4, 3);
        th_cmd("mplspack add 1 1");
        th_cmd("neigh4 add 5 10.0.0.5 0a:00:00:00:00:05 1 0b:00:00:00:00:05 2");
        th_cmd("portvrf add 2 1");
    }
    // The reference is to the live counters, so a test that wants a difference must copy the value
    // before it sends.
    ifaceStat_entry &st(int p) { return *ifaceStat[p]; }
};

}  // namespace

// The limit applies to the received TTL, before the decrement: 3 passes and leaves as 2, while 2
// is already punted. The swap changes only label and TTL; traffic class 5 and S stay.
TEST_F(Mpls, TtlBelowThreeIsPuntedUnderBudgetAndThreeIsSwappedToTwo) {
    th_cmd("label4 add 100 5 999 300");  // token 4 is not the swap label
    bytes in = mplsFrame(cat(lab(100, 5, 1, 3), kPayload));
    th_rx(1, in);
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 2);
    EXPECT_EQ(th.sent[0].data, toNeigh(0x8847, cat(lab(300, 5, 1, 2), kPayload)));
    EXPECT_EQ(label(100)->packets, 1);
    EXPECT_EQ(label(100)->bytes, (int64_t)in.size());
    EXPECT_EQ(st(1).mplsPackets, 1);

    // Label 100 is installed, so only the TTL can cause these punts. The expected stack is the
    // received one, its TTL not decremented.
    for (int ttl : {2, 1, 0}) {
        th.sent.clear();
        bytes stack = cat(lab(100, 0, 1, ttl), kPayload);
        th_rx(1, mplsFrame(stack));
        ASSERT_EQ(th.sent.size(), 1u) << "ttl " << ttl;
        EXPECT_EQ(th.sent[0].port, 3);
        EXPECT_EQ(th.sent[0].data, punted(1, hx(std::string(D) + S), 0x8847, stack));
    }
    // The budget spent, the same frame is a counted drop.
    th.sent.clear();
    punts = -1;
    int64_t drops = st(1).dropPackets;
    th_rx(1, mplsFrame(cat(lab(100, 0, 1, 2), kPayload)));
    EXPECT_TRUE(th.sent.empty());
    EXPECT_EQ(st(1).dropPackets, drops + 1);
}

// The frame pays one hop in total, and the outer TTL replaces the inner one: 64 - 1 = 63. A second
// decrement would give 62, and using the inner entry's own TTL would give 9.
TEST_F(Mpls, LocalLabelAboveASwapCostsNoTtlOfItsOwn) {
    th_cmd("mylabel4 add 50 1");
    th_cmd("label4 add 100 5 0 300");
    th_rx(1, mplsFrame(cat3(lab(50, 0, 0, 64), lab(100, 0, 1, 10), kPayload)));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].data, toNeigh(0x8847, cat(lab(300, 0, 1, 63), kPayload)));
    EXPECT_EQ(label(50)->packets, 1);
}

// Routes and labels must name the same VRF, here 1, for the lookup to succeed. The label TTL of
// 200 does not reach the IP header: the routed packet shows its own 64 less one.
TEST_F(Mpls, TheRecordsFamilyNotThePayloadPicksTheRouting) {
    th_cmd("route4 add 10.9.0.0 16 5 x 1");
    th_cmd("route6 add :: 0 5 x 1");
    th_cmd("mylabel4 add 50 1");
    th_cmd("mylabel6 add 51 1");
    bytes v4 = ipv4("10.1.0.1", "10.9.0.1", 17, 64, hx("11112222000c0000abcd"));
    bytes v6 = ipv6("2001:db8::1", "2001:db8::2", 17, 64, hx("11112222000c0000abcd"));
    struct {
        int label;
        bytes payload;
        uint16_t type;  // 0: dropped
        bytes out;
        const char *why;
    } cases[] = {
        {50, v4, 0x0800, ipv4("10.1.0.1", "10.9.0.1", 17, 63, hx("11112222000c0000abcd")), "IPv4 routed"},
        {51, v6, 0x86dd, ipv6("2001:db8::1", "2001:db8::2", 17, 63, hx("11112222000c0000abcd")), "IPv6 routed"},
        {50, v6, 0, {}, "IPv6 under an IPv4 label fails the IPv4 header check"},
        {51, v4, 0, {}, "IPv4 under an IPv6 label fails the IPv6 header check"},
    };
    for (auto &c : cases) {
        th.sent.clear();
        // All cases share one port counter, so each takes its own baseline.
        int64_t drops = st(1).dropPackets;
        th_rx(1, mplsFrame(cat(lab((uint32_t)c.label, 0, 1, 200), c.payload)));
        if (c.type == 0) {
            EXPECT_TRUE(th.sent.empty()) << c.why;
            EXPECT_EQ(st(1).dropPackets, drops + 1) << c.why;
            continue;
        }
        ASSERT_EQ(th.sent.size(), 1u) << c.why;
        EXPECT_EQ(th.sent[0].data, toNeigh(c.type, c.out)) << c.why;
    }
    // The routed IPv4 header was rewritten incrementally: it still verifies.
    th.sent.clear();
    th_rx(1, mplsFrame(cat(lab(50, 0, 1, 200), v4)));
    ASSERT_EQ(th.sent.size(), 1u);
    // The IP header starts at 14, after 12 bytes of MACs and 2 of ethertype. A checksum taken over
    // a header that includes its own correct checksum field comes to 0.
    EXPECT_EQ(inet_csum(th.sent[0].data.data() + 14, 20), 0);
}

// Both ports have a VRF record but no mplspack. The zero counts on the port and on the label show
// that the frame is refused before either is counted.
TEST_F(Mpls, MplsOffOnThePortDropsEvenAKnownLabel) {
    th_cmd("label4 add 100 5 0 300");
    th_cmd("portvrf add 0 1");  // a record, MPLS not enabled
    bytes in = mplsFrame(cat(lab(100, 0, 1, 64), kPayload));
    for (int port : {0, 2}) {
        th_rx(port, in);
        EXPECT_EQ(st(port).dropPackets, 1) << port;
        EXPECT_EQ(st(port).mplsPackets, 0) << port;
    }
    EXPECT_TRUE(th.sent.empty());
    EXPECT_EQ(label(100)->packets, 0);
}

TEST_F(Mpls, UnknownTopLabelIsDroppedAndCountedNotPunted) {
    bytes in = mplsFrame(cat(lab(4711, 0, 1, 64), kPayload));
    th_rx(1, in);
    EXPECT_TRUE(th.sent.empty());
    EXPECT_EQ(st(1).dropPackets, 1);
    // The frame is 12 + 2 + 4 + 8 = 26 bytes, so 14 are counted. A label's own byte counter
    // differs: it takes the whole frame.
    EXPECT_EQ(st(1).dropBytes, (int64_t)in.size() - 12);  // from the ethertype on
}

// Each whole entry of a local label is counted as the walk passes it, even when the frame is
// dropped further on. An entry cut short is not looked up, so it adds nothing.
TEST_F(Mpls, StackWithoutBottomThatRunsOffTheFrameIsDropped) {
    th_cmd("mylabel4 add 50 1");
    bytes one = lab(50, 0, 0, 64);
    struct {
        bytes stack;
        int walked;  // entries of label 50 looked at
        const char *why;
    } cases[] = {
        {one, 1, "a single entry without S"},
        {cat3(one, one, one), 3, "three local entries, none at the bottom"},
        {cat(one, hx("0003")), 1, "the next entry cut to two bytes"},
        {hx("0003"), 0, "not even one whole entry"},
        {{}, 0, "nothing after the ethertype"},
    };
    // Running totals, because the counters are not reset between cases; after the last one they
    // stand at 5 drops and 5 entries walked.
    int64_t drops = 0, walked = 0;
    for (auto &c : cases) {
        th_rx(1, mplsFrame(c.stack));
        drops++;
        walked += c.walked;
        EXPECT_EQ(st(1).dropPackets, drops) << c.why;
        EXPECT_EQ(label(50)->packets, walked) << c.why;
    }
    EXPECT_TRUE(th.sent.empty());
}

// At the bottom of the stack the label's TTL is discarded with it and the payload leaves
// untouched. Above another entry, 40 - 1 = 39 overwrites that entry's 200 while its label and
// traffic class stay. Label 77 is not installed: a pop does not look up what lies beneath.
TEST_F(Mpls, PopSendsThePayloadUnderTheFamilysEthertype) {
    th_cmd("unlabel4 add 60 5");
    th_cmd("unlabel6 add 61 5");
    th_rx(1, mplsFrame(cat(lab(60, 0, 1, 9), kPayload)));
    th_rx(1, mplsFrame(cat(lab(61, 0, 1, 9), kPayload)));
    // Not at the bottom: the next entry takes the decremented TTL.
    th_rx(1, mplsFrame(cat3(lab(60, 0, 0, 40), lab(77, 3, 1, 200), kPayload)));
    ASSERT_EQ(th.sent.size(), 3u);
    EXPECT_EQ(th.sent[0].data, toNeigh(0x0800, kPayload));
    EXPECT_EQ(th.sent[1].data, toNeigh(0x86dd, kPayload));
    EXPECT_EQ(th.sent[2].data, toNeigh(0x8847, cat(lab(77, 3, 1, 39), kPayload)));
}

// The first label of the command, 1000, goes on the outside with S clear; the second, 2000,
// replaces the received label and keeps its S. Both entries take traffic class 5 and TTL 20 - 1 =
// 19.
TEST_F(Mpls, VpnLabelSwapsAndPushesTheTransportLabel) {
    th_cmd("vpnlabel4 add 70 5 0 1000 2000");
    th_rx(1, mplsFrame(cat(lab(70, 5, 1, 20), kPayload)));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].data, toNeigh(0x8847, cat3(lab(1000, 5, 0, 19), lab(2000, 5, 1, 19), kPayload)));
}

// The label is known but neighbour 9 is not. The drop is counted on the ingress port, and nothing
// is punted.
TEST_F(Mpls, MissingNeighbourDrops) {
    th_cmd("label4 add 100 9 0 300");
    th_rx(1, mplsFrame(cat(lab(100, 0, 1, 64), kPayload)));
    EXPECT_TRUE(th.sent.empty());
    EXPECT_EQ(st(1).dropPackets, 1);
}

// The label comes off and the inner frame leaves byte for byte. In the bridge its destination, IA,
// selects port 2.
TEST_F(Mpls, PseudowireEndsOutOfAPortOrInABridge) {
    bytes inner = eth(IA, IB, 0x0800, kPayload);
    th_cmd("xconnect add 0 0 5 100 80 300");  // label 80: out of port 0
    th_cmd("bridgelabel add 7 81");
    th_cmd("bridgemac add 7 0c:00:00:00:00:aa 2");
    th_cmd("bridgemac add 7 0c:00:00:00:00:bb 0");
    th_rx(1, mplsFrame(cat(lab(80, 0, 1, 64), inner)));
    th_rx(1, mplsFrame(cat(lab(81, 0, 1, 64), inner)));
    ASSERT_EQ(th.sent.size(), 2u);
    EXPECT_EQ(th.sent[0].port, 0);
    EXPECT_EQ(th.sent[0].data, inner);
    EXPECT_EQ(th.sent[1].port, 2);
    EXPECT_EQ(th.sent[1].data, inner);
    // An inner frame too short for its MAC pair and ethertype is dropped.
    th_rx(1, mplsFrame(cat(lab(80, 0, 1, 64), hx("0c00000000aa0c00000000bb08"))));
    EXPECT_EQ(th.sent.size(), 2u);
    EXPECT_EQ(st(1).dropPackets, 1);
}

// The frame came in on port 1, yet the punt must start with 00000002: after the label is removed,
// processing starts over as if port 2 had received the inner frame.
TEST_F(Mpls, HeadEndReceivesTheInnerFrameAgainOnItsPort) {
    th_cmd("pwhelab add 82 2");
    punts = -1;  // an ARP punt spends no budget
    th_rx(1, mplsFrame(cat(lab(82, 0, 1, 64), eth(IA, IB, 0x0806, kPayload))));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 3);
    // The punt names the head-end port and shows the inner addresses.
    EXPECT_EQ(th.sent[0].data, punted(2, hx(std::string(IA) + IB), 0x0806, kPayload));
}

// The same punts = -1 turns a low-TTL frame into a drop, but not this one. The label entry stays
// on, with its TTL still 64.
TEST_F(Mpls, CpuLabelPuntsWithoutBudget) {
    th_cmd("cpulabel add 90");
    punts = -1;
    bytes stack = cat(lab(90, 0, 1, 64), kPayload);
    th_rx(1, mplsFrame(stack));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].data, punted(1, hx(std::string(D) + S), 0x8847, stack));
}

// Without the local flag only the copies leave. With it, the packet is also routed in VRF 1, after
// the copies. The copy carries the IP packet unchanged, TTL 64, and counts the hop in its label
// (30 to 29); the routed one counts it in the IP header (64 to 63).
TEST_F(Mpls, ReplicatingLabelCopiesAndDeliversWhenLocal) {
    th_cmd("route4 add 10.9.0.0 16 5 x 1");
    th_cmd("duplabel4 add 1 x 95 x x 5 500");
    bytes v4 = ipv4("10.1.0.1", "10.9.0.1", 17, 64, hx("11112222000c0000abcd"));
    th_rx(1, mplsFrame(cat(lab(95, 2, 1, 30), v4)));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].data, toNeigh(0x8847, cat(lab(500, 2, 1, 29), v4)));

    th.sent.clear();
    th_cmd("duplabloc4 add 1 x 95");
    th_rx(1, mplsFrame(cat(lab(95, 2, 1, 30), v4)));
    ASSERT_EQ(th.sent.size(), 2u);
    EXPECT_EQ(th.sent[0].data, toNeigh(0x8847, cat(lab(500, 2, 1, 29), v4)));
    EXPECT_EQ(th.sent[1].data, toNeigh(0x0800, ipv4("10.1.0.1", "10.9.0.1", 17, 63, hx("11112222000c0000abcd"))));
}

TEST_F(Mpls, ALabelCommandOverwritesTheRecordWhole) {
    th_cmd("duplabel4 add 1 x 95 x x 5 500");
    th_rx(1, mplsFrame(cat(lab(95, 0, 1, 30), kPayload)));
    ASSERT_EQ(label(95)->packets, 1);
    th_cmd("label4 add 95 5 0 300");
    // Looked up afresh, since the command has put a new record in place of the one read above.
    mpls_entry *r = label(95);
    EXPECT_EQ(r->cmd, 3);
    EXPECT_EQ(r->packets, 0);
    EXPECT_EQ(r->flood.data, nullptr);  // the replication list went with the old record
    th.sent.clear();
    th_rx(1, mplsFrame(cat(lab(95, 0, 1, 30), kPayload)));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].data, toNeigh(0x8847, cat(lab(300, 0, 1, 29), kPayload)));
    th_cmd("label4 del 95");
    EXPECT_EQ(label(95), nullptr);
}

// Every field is checked, so a value stored in the wrong place shows up as well as a missing one;
// fields a command does not set must read 0. The 77 in the swap lines must appear nowhere.
// Neighbour 6 does not exist, which shows that the commands store a next hop without checking it.
TEST_F(Mpls, LabelCommandsReadTheirOwnTokens) {
    struct {
        const char *line;
        int label, cmd, ip, vrf, nexthop, swap, swap2, port;
    } cases[] = {
        {"mylabel4 add 41 7", 41, 1, 4, 7, 0, 0, 0, 0},
        {"mylabel6 add 42 8", 42, 1, 6, 8, 0, 0, 0, 0},
        {"unlabel4 add 43 5", 43, 2, 4, 0, 5, 0, 0, 0},
        {"unlabel6 add 44 6", 44, 2, 6, 0, 6, 0, 0, 0},
        {"label4 add 45 5 77 300", 45, 3, 4, 0, 5, 300, 0, 0},
        {"label6 add 46 6 77 301", 46, 3, 6, 0, 6, 301, 0, 0},
        {"vpnlabel4 add 47 5 77 1000 2000", 47, 9, 4, 0, 5, 1000, 2000, 0},
        {"vpnlabel6 add 48 6 77 1001 2001", 48, 9, 6, 0, 6, 1001, 2001, 0},
        {"pwhelab add 49 3", 49, 10, 0, 0, 0, 0, 0, 3},
        {"cpulabel add 50", 50, 6, 0, 0, 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        th_cmd(c.line);
        mpls_entry *r = label(c.label);
        ASSERT_NE(r, nullptr) << c.line;
        EXPECT_EQ(r->cmd, c.cmd) << c.line;
        EXPECT_EQ(r->ip, c.ip) << c.line;
        EXPECT_EQ(r->vrf, c.vrf) << c.line;
        EXPECT_EQ(r->nexthop, c.nexthop) << c.line;
        EXPECT_EQ(r->swap, c.swap) << c.line;
        EXPECT_EQ(r->swap2, c.swap2) << c.line;
        EXPECT_EQ(r->port, c.port) << c.line;
    }
    // A del names only the label and removes it whatever its action.
    th_cmd("cpulabel del 45");
    EXPECT_EQ(label(45), nullptr);
}
