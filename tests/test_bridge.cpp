// Bridge domains: switching by source and destination station, punts for
// unknown stations, the station kinds (port, VPLS, routed MAC), the
// bridged-IP checks of bridge-mode ports, and the station commands.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "containers/table.h"
#include "quarx.h"
#include "testhost.h"

namespace {

const char *A = "02000000000a";  // station on port 0
const char *B = "02000000000b";  // station on port 1
const char *C = "02000000000c";  // nowhere
const char *BC = "ffffffffffff";
const char *ND = "0a0000000005";  // neighbour 5, on port 2
const char *NS = "0b0000000005";

bytes punted(int port, const bytes &frame) {
    bytes h{(uint8_t)(port >> 24), (uint8_t)(port >> 16), (uint8_t)(port >> 8), (uint8_t)port};
    return cat(h, frame);
}

bytes lab(uint32_t label, int s) {
    uint32_t w = (label << 12) | (uint32_t)(s << 8) | 255u;
    return bytes{(uint8_t)(w >> 24), (uint8_t)(w >> 16), (uint8_t)(w >> 8), (uint8_t)w};
}

bridge_entry *station(int bridge, uint32_t w1, uint32_t w2) {
    int32_t key[3] = {bridge, (int32_t)w1, (int32_t)w2};
    return table_get<bridge_entry>(&bridge_table, key);
}

const bytes kPayload = hx("0102030405060708090a0b0c0d0e0f10");

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        th_setup(4, 3);
        th_cmd("portbridge add 0 1");
        th_cmd("portbridge add 1 1");
        // A's record names port 2: where a frame comes from is not checked.
        th_cmd("bridgemac add 1 02:00:00:00:00:0a 2");
        th_cmd("bridgemac add 1 02:00:00:00:00:0b 1");
        th_cmd("neigh4 add 5 10.0.0.5 0a:00:00:00:00:05 0 0b:00:00:00:00:05 2");
    }
    ifaceStat_entry &st(int p) { return *ifaceStat[p]; }
};

}  // namespace

TEST_F(Bridge, KnownStationsAreSwitchedAndBothCounted) {
    bytes f = eth(B, A, 0x9000, kPayload);
    th_rx(0, f);
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 1);
    EXPECT_EQ(th.sent[0].data, f);
    bridge_entry *a = station(1, 0x0a, 0x0200), *b = station(1, 0x0b, 0x0200);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->srcPackets, 1);
    EXPECT_EQ(a->srcBytes, (int64_t)f.size());
    EXPECT_EQ(a->dstPackets, 0);
    EXPECT_EQ(b->dstPackets, 1);
    EXPECT_EQ(b->dstBytes, (int64_t)f.size());
    EXPECT_EQ(b->srcPackets, 0);
}

TEST_F(Bridge, UnknownStationsArePuntedWithoutBudget) {
    th_cmd("portbridge add 2 2");
    punts = -1;
    struct {
        int port;
        bytes frame;
        const char *why;
    } cases[] = {
        {0, eth(B, C, 0x9000, kPayload), "unknown source"},
        {0, eth(C, A, 0x9000, kPayload), "unknown destination"},
        {0, eth(BC, A, 0x0806, kPayload), "broadcast has no station of its own"},
        {2, eth(B, A, 0x9000, kPayload), "the stations are bridge 1's, not bridge 2's"},
    };
    for (auto &c : cases) {
        th.sent.clear();
        th_rx(c.port, c.frame);
        ASSERT_EQ(th.sent.size(), 1u) << c.why;
        EXPECT_EQ(th.sent[0].port, 3) << c.why;
        EXPECT_EQ(th.sent[0].data, punted(c.port, c.frame)) << c.why;
    }
    // Once the controller installs the broadcast address, it is a station.
    th.sent.clear();
    th_cmd("bridgemac add 1 ff:ff:ff:ff:ff:ff 1");
    th_rx(0, eth(BC, A, 0x0806, kPayload));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 1);
}

TEST_F(Bridge, StationCommandsWriteTheMacAsTwoKeyWords) {
    th_cmd("bridgemac add 7 00:11:22:33:44:55 2");
    bridge_entry *r = station(7, 0x22334455, 0x11);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->cmd, 1);
    EXPECT_EQ(r->port, 2);
    // The same key, another kind: overwritten whole.
    th_cmd("bridgevpls add 7 00:11:22:33:44:55 99 5 100 200");
    r = station(7, 0x22334455, 0x11);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->cmd, 2);
    EXPECT_EQ(r->port, 0);
    EXPECT_EQ(r->nexthop, 5);  // token 4 is not read
    EXPECT_EQ(r->label1, 100);
    EXPECT_EQ(r->label2, 200);
    th_cmd("routedmac add 7 00:11:22:33:44:55 6");
    r = station(7, 0x22334455, 0x11);
    EXPECT_EQ(r->cmd, 3);
    EXPECT_EQ(r->nexthop, 6);
    EXPECT_EQ(r->label1, 0);
    th_cmd("bridgemac del 7 00:11:22:33:44:55 2");
    EXPECT_EQ(station(7, 0x22334455, 0x11), nullptr);

    th_cmd("bridgelabel add 7 81");
    mpls_entry *l = table_get1<mpls_entry>(&mpls_table, 81);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->cmd, 5);
    EXPECT_EQ(l->port, 7);
    th_cmd("bridgelabel del 7 81");
    EXPECT_EQ(table_get1<mpls_entry>(&mpls_table, 81), nullptr);
}

TEST_F(Bridge, VplsPutsPseudowireThenTransportLabelInFront) {
    th_cmd("bridgevpls add 1 02:00:00:00:00:0c 99 5 100 200");
    bytes f = eth(C, A, 0x9000, kPayload);
    th_rx(0, f);
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 2);
    EXPECT_EQ(th.sent[0].data, eth(ND, NS, 0x8847, cat(cat(lab(100, 0), lab(200, 1)), f)));
}

TEST_F(Bridge, RoutedMacCarriesTheFrameToTheNeighbour) {
    th_cmd("routedmac add 1 02:00:00:00:00:0c 5");
    th_cmd("routedmac add 1 ff:ff:ff:ff:ff:ff 9");  // no such neighbour
    bytes f = eth(C, A, 0x9000, kPayload);
    th_rx(0, f);
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].data, eth(ND, NS, 0x6558, f));
    th_rx(0, eth(BC, A, 0x9000, kPayload));
    EXPECT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(st(0).dropPackets, 1);
}

TEST_F(Bridge, EthernetPayloadIsSwitchedByItsInnerStations) {
    bytes inner = eth(B, A, 0x9000, kPayload);
    th_rx(0, eth("0e0000000001", "0e0000000002", 0x6558, inner));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 1);
    EXPECT_EQ(th.sent[0].data, inner);
    // An unknown inner station reaches the controller as the inner frame,
    // which is what it learns from.
    th.sent.clear();
    bytes unknown = eth(B, C, 0x9000, kPayload);
    th_rx(0, eth("0e0000000001", "0e0000000002", 0x6558, unknown));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].data, punted(0, unknown));
}

namespace {

// A TCP SYN with an MSS option, its checksum right.
bytes tcpSyn(const std::string &src, const std::string &dst, uint16_t mss) {
    bytes t = hx("04d2 0050 00000001 00000000 6002 ffff 0000 0000 0204 0000");
    t[22] = (uint8_t)(mss >> 8);
    t[23] = (uint8_t)mss;
    bytes ph(12, 0);
    inet_pton(AF_INET, src.c_str(), &ph[0]);
    inet_pton(AF_INET, dst.c_str(), &ph[4]);
    ph[9] = 6;
    ph[11] = (uint8_t)t.size();
    uint16_t c = inet_csum(cat(ph, t).data(), ph.size() + t.size());
    t[16] = (uint8_t)(c >> 8);
    t[17] = (uint8_t)c;
    return ipv4(src, dst, 6, 64, t);
}

bool tcpVerifies(const bytes &ip) {
    int h = 4 * (ip[0] & 15), len = (ip[2] << 8 | ip[3]) - h;
    bytes ph(12, 0);
    memcpy(&ph[0], &ip[12], 8);
    ph[9] = 6;
    ph[10] = (uint8_t)(len >> 8);
    ph[11] = (uint8_t)len;
    bytes all = cat(ph, bytes(ip.begin() + h, ip.begin() + h + len));
    return inet_csum(all.data(), all.size()) == 0;
}

}  // namespace

TEST_F(Bridge, BridgedIpIsCheckedAndCutToItsLength) {
    bytes v4 = ipv4("10.0.0.1", "10.0.0.2", 17, 5, hx("11112222000c0000abcd"));
    bytes v6 = ipv6("2001:db8::1", "2001:db8::2", 17, 5, hx("11112222000c0000abcd"));
    bytes longer = v4, ihl4 = v4, v6longer = v6, vers = v4, below = v4;
    longer[3] += 1;  // total length one byte beyond the frame
    ihl4[0] = 0x44;  // header length 4 words
    v6longer[5] += 1;
    // What routing would drop and a bridge passes: only lengths count.
    vers[0] = 0x65;  // version 6 in an IPv4 frame
    below[2] = 0;
    below[3] = 19;                                                            // total length short of the header
    bytes frag6 = ipv6("2001:db8::1", "2001:db8::2", 44, 5, hx("11000000"));  // fragment header cut
    struct {
        uint16_t type;
        bytes ip;
        bytes pad;
        bool sent;
        const char *why;
        size_t keep;  // bytes of the IP packet sent; 0: all of it
    } cases[] = {
        {0x0800, v4, hx("000000000000"), true, "IPv4 padding is cut, the TTL not touched", 0},
        {0x86dd, v6, hx("0000"), true, "IPv6 padding is cut", 0},
        {0x0800, longer, {}, false, "IPv4 total length beyond the frame", 0},
        {0x0800, ihl4, {}, false, "IPv4 header length below 5 words", 0},
        {0x0800, bytes(v4.begin(), v4.begin() + 19), {}, false, "IPv4 header cut short", 0},
        {0x86dd, v6longer, {}, false, "IPv6 payload length beyond the frame", 0},
        {0x86dd, bytes(v6.begin(), v6.begin() + 39), {}, false, "IPv6 header cut short", 0},
        {0x0800, vers, {}, true, "the version is not checked", 0},
        {0x0800, below, {}, true, "a total length below the header cuts the frame there", 19},
        {0x86dd, frag6, hx("00"), true, "a cut fragment header is the packet's protocol", 0},
    };
    int64_t drops = 0;
    for (auto &c : cases) {
        th.sent.clear();
        th_rx(0, eth(B, A, c.type, cat(c.ip, c.pad)));
        if (!c.sent) {
            EXPECT_TRUE(th.sent.empty()) << c.why;
            EXPECT_EQ(st(0).dropPackets, ++drops) << c.why;
            continue;
        }
        ASSERT_EQ(th.sent.size(), 1u) << c.why;
        size_t len = c.keep != 0 ? c.keep : c.ip.size();
        EXPECT_EQ(th.sent[0].data, eth(B, A, c.type, bytes(c.ip.begin(), c.ip.begin() + len))) << c.why;
    }
    // The stations count what was sent.
    EXPECT_EQ(station(1, 0x0b, 0x0200)->dstBytes,
              (int64_t)(14 + v4.size() + 14 + v6.size() + 14 + vers.size() + 14 + 19 + 14 + frag6.size()));
}

TEST_F(Bridge, PmtudPuntsUnderBudgetWhileUnknownStationsDoNot) {
    th_cmd("pmtud4in add 0 100");
    bytes big = eth(B, A, 0x0800, ipv4("10.0.0.1", "10.0.0.2", 17, 5, bytes(81, 0)));
    bytes fits = eth(B, A, 0x0800, ipv4("10.0.0.1", "10.0.0.2", 17, 5, bytes(80, 0)));
    th_rx(0, fits);
    th_rx(0, big);
    ASSERT_EQ(th.sent.size(), 2u);
    EXPECT_EQ(th.sent[0].port, 1);
    EXPECT_EQ(th.sent[1].port, 3);
    EXPECT_EQ(th.sent[1].data, punted(0, big));
    punts = -1;
    th.sent.clear();
    th_rx(0, big);
    EXPECT_TRUE(th.sent.empty());
    EXPECT_EQ(st(0).dropPackets, 1);
    th_rx(0, eth(C, A, 0x0800, ipv4("10.0.0.1", "10.0.0.2", 17, 5, bytes(81, 0))));
    EXPECT_TRUE(th.sent.empty()) << "the budgeted check comes before the station lookup";
    th_rx(0, eth(C, A, 0x0800, ipv4("10.0.0.1", "10.0.0.2", 17, 5, bytes(8, 0))));
    EXPECT_EQ(th.sent.size(), 1u) << "an unknown station is punted whatever the budget";
}

TEST_F(Bridge, TcpSynMssIsClampedWithAValidChecksum) {
    th_cmd("tcpmss4in add 0 1400");
    for (uint16_t mss : {1460, 1300}) {
        th.sent.clear();
        th_rx(0, eth(B, A, 0x0800, tcpSyn("10.0.0.1", "10.0.0.2", mss)));
        ASSERT_EQ(th.sent.size(), 1u);
        bytes ip(th.sent[0].data.begin() + 14, th.sent[0].data.end());
        uint16_t want = mss > 1400 ? 1400 : mss;
        EXPECT_EQ(ip[20 + 22] << 8 | ip[20 + 23], want);
        EXPECT_TRUE(tcpVerifies(ip)) << mss;
        EXPECT_EQ(inet_csum(ip.data(), 20), 0) << "the IP header is untouched";
    }
}

// The bridged-IP checks belong to a bridge-mode port's own frames: an
// Ethernet frame its carrier delivered behind 0x6558 is switched as it is.
TEST_F(Bridge, CarriedFramesSkipThePortsBridgedIpChecks) {
    th_cmd("pmtud4in add 0 100");
    bytes inner = eth(B, A, 0x0800, ipv4("10.0.0.1", "10.0.0.2", 17, 5, bytes(81, 0)));
    th_rx(0, eth(BC, C, 0x6558, inner));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 1);
    EXPECT_EQ(th.sent[0].data, inner);
}

// A fragment after the first carries data where a TCP header would be: the
// clamp must leave it alone even when those bytes look like a SYN with MSS.
TEST_F(Bridge, LaterFragmentsAreNotClamped) {
    th_cmd("tcpmss4in add 0 1400");
    bytes ip = tcpSyn("10.0.0.1", "10.0.0.2", 1460);
    ip[6] = 0x00;
    ip[7] = 0x10;  // fragment offset 16 (128 bytes), no more fragments
    ip[10] = ip[11] = 0;
    uint16_t c = inet_csum(ip.data(), 20);
    ip[10] = c >> 8;
    ip[11] = c & 255;
    bytes f = eth(B, A, 0x0800, ip);
    th_rx(0, f);
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].data, f);
}

namespace {

uint32_t g16(const uint8_t *p) { return (uint32_t)p[0] << 8 | p[1]; }
uint32_t g32(const uint8_t *p) { return g16(p) << 16 | g16(p + 2); }

// What a bridged IP frame leaves in the flow hash, worked out from its
// bytes: each station MAC's two key words, the addresses, the protocol
// (behind an IPv6 fragment header that fits, the one it names) and, for
// TCP and UDP that are not a later fragment and whose ports lie inside the
// IP packet, both ports. ICMP's identifier would stand in both ports and
// cancel out.
uint32_t flowOf(const bytes &f) {
    uint32_t h = 0;
    for (int m : {0, 6}) h ^= g32(&f[m + 2]) ^ g16(&f[m]);
    const uint8_t *ip = &f[14];
    int proto, l4, end;
    bool later = false;
    if (g16(&f[12]) == 0x0800) {
        h ^= g32(ip + 12) ^ g32(ip + 16);
        proto = ip[9];
        l4 = 4 * (ip[0] & 15);
        end = (int)g16(ip + 2);
        later = (g16(ip + 6) & 0x1fff) != 0;
    } else {
        for (int i = 0; i < 8; i++) h ^= g32(ip + 8 + 4 * i);
        proto = ip[6];
        l4 = 40;
        end = 40 + (int)g16(ip + 4);
        if (proto == 44 && end >= 48) {
            proto = ip[40];
            l4 = 48;
            later = (g16(ip + 42) & 0xfff8) != 0;
        }
    }
    h ^= (uint32_t)proto;
    if (!later && (proto == 6 || proto == 17) && l4 + 4 <= end) h ^= g16(ip + l4) ^ g16(ip + l4 + 2);
    return h;
}

}  // namespace

// The flow hash a bridged IP frame leaves (what a bundle picks its member
// by) is the same whether the port has bridged-IP steps configured or not.
TEST_F(Bridge, BridgedIpFeedsTheFlowHashOnBothWays) {
    bytes udp = hx("1111 2222 000c 0000 abcd abcd"), tcp = hx("0050 04d2 00000001 00000000 5010 ffff 0000 0000");
    bytes v4udp = ipv4("10.0.0.1", "10.0.0.2", 17, 5, udp), first = v4udp, later = v4udp, cut = v4udp;
    first[6] = 0x20;          // more fragments, offset 0: the ports are there
    later[7] = 0x10;          // offset 16: data where the ports would be
    cut[2] = 0, cut[3] = 22;  // the packet ends inside the source port's successor
    bytes frag = hx("1100 0001 00000007"), fragLater = hx("1100 0100 00000007");
    struct {
        uint16_t type;
        bytes ip;
        const char *why;
    } cases[] = {
        {0x0800, v4udp, "UDP ports"},
        {0x0800, ipv4("10.0.0.9", "192.0.2.1", 6, 5, tcp), "TCP ports"},
        {0x0800, ipv4("10.0.0.1", "10.0.0.2", 1, 5, hx("0800 0000 1234 0001")), "ICMP identifier cancels out"},
        {0x0800, first, "a first fragment has its ports"},
        {0x0800, later, "a later fragment has none"},
        {0x0800, cut, "ports past the packet's end are not read"},
        {0x0800, ipv4("10.0.0.1", "10.0.0.2", 47, 5, udp), "GRE has no ports"},
        {0x86dd, ipv6("2001:db8::1", "2001:db8:5::2", 17, 5, udp), "IPv6 UDP"},
        {0x86dd, ipv6("2001:db8::1", "2001:db8::2", 44, 5, cat(frag, udp)), "behind a fragment header"},
        {0x86dd, ipv6("2001:db8::1", "2001:db8::2", 44, 5, cat(fragLater, udp)), "a later IPv6 fragment"},
        {0x86dd, ipv6("2001:db8::1", "2001:db8::2", 44, 5, hx("11000000")), "a cut fragment header"},
    };
    for (const char *steps : {"", "tcpmss4in add 0 1400", "tcpmss6in add 0 1400"}) {
        if (*steps) th_cmd(steps);
        for (auto &c : cases) {
            th.sent.clear();
            bytes f = eth(B, A, c.type, c.ip);
            th_rx(0, f);
            ASSERT_EQ(th.sent.size(), 1u) << c.why << " " << steps;
            EXPECT_EQ(th_ctx()->hash, flowOf(f)) << c.why << " " << steps;
        }
    }
}

// A station a host put into the table itself, not through the station
// commands, counts as exactly.
TEST_F(Bridge, StationsAddedByTheHostAreCountedToo) {
    bridge_entry r;
    memset(&r, 0, sizeof r);
    r.bridge = 1;
    r.mac[0] = 0x0c;
    r.mac[1] = 0x0200;
    r.cmd = 1;
    r.port = 2;
    table_add(&bridge_table, &r);
    bytes there = eth(C, A, 0x9000, kPayload), back = eth(A, C, 0x9000, cat(kPayload, kPayload));
    for (int i = 0; i < 3; i++) {
        th_rx(0, there);
        th_rx(1, back);
    }
    ASSERT_EQ(th.sent.size(), 6u);
    bridge_entry *c = station(1, 0x0c, 0x0200), *a = station(1, 0x0a, 0x0200);
    EXPECT_EQ(c->dstPackets, 3);
    EXPECT_EQ(c->dstBytes, 3 * (int64_t)there.size());
    EXPECT_EQ(c->srcPackets, 3);
    EXPECT_EQ(c->srcBytes, 3 * (int64_t)back.size());
    EXPECT_EQ(a->srcBytes, 3 * (int64_t)there.size());
    EXPECT_EQ(a->dstBytes, 3 * (int64_t)back.size());
}
