// IPv6 routing through the whole pipeline: what differs from IPv4 (hop
// limit, extension headers, the fragment header) and the shared ladder
// seen from the IPv6 side.
#include <arpa/inet.h>
#include <cstring>

#include <gtest/gtest.h>

#include "containers/tree.h"
#include "quarx.h"
#include "testhost.h"

namespace {

const char *kHostMac = "0000000000aa";
const char *kPeerMac = "0000000000bb";
const char *kNbrMac = "000000000002";
const char *kOurMac = "000000000001";

vrf2rib_entry *vrf6(int v) {
    int32_t k = v;
    return static_cast<vrf2rib_entry *>(hasht_find(&vrf2rib6_table, &k));
}

// The tree wants the address as four words in host order. They are copied out with memcpy because
// the address is a byte array. The match is by longest prefix, and the VRF must already exist.
route6_entry *route_at(int vrf, const char *addr) {
    in6_addr a;
    inet_pton(AF_INET6, addr, &a);
    uint32_t w[4];
    for (int i = 0; i < 4; i++) {
        uint32_t x;
        memcpy(&x, a.s6_addr + 4 * i, 4);
        w[i] = ntohl(x);
    }
    return static_cast<route6_entry *>(tree_match6(&vrf6(vrf)->routes, w));
}

bytes udp(int sport, int dport, const bytes &data) {
    int len = 8 + (int)data.size();
    bytes h = {uint8_t(sport >> 8),
               uint8_t(sport),
               uint8_t(dport >> 8),
               uint8_t(dport),
               uint8_t(len >> 8),
               uint8_t(len),
               0,
               0};
    return cat(h, data);
}

// TCP checksum over the IPv6 pseudo header; l4 is the TCP offset.
uint16_t tcp6_sum(const bytes &ip, size_t l4) {
    // The length is taken from the TCP header onwards, so a header in between does not count. The
    // pseudo header names protocol 6 even when the fixed header says 44 for a fragment header.
    int tl = (int)(ip.size() - l4);
    bytes ph(ip.begin() + 8, ip.begin() + 40);
    bytes tail = {0, 0, uint8_t(tl >> 8), uint8_t(tl), 0, 0, 0, 6};
    bytes all = cat(cat(ph, tail), bytes(ip.begin() + l4, ip.end()));
    return inet_csum(all.data(), all.size());
}

// The checksum field is left at zero, as tcp6 needs it to be when it takes the sum.
bytes tcp_syn(const bytes &opts) {
    bytes t(20, 0);
    t[1] = 80, t[3] = 80;
    t[12] = uint8_t(((20 + opts.size()) / 4) << 4);
    t[13] = 0x02;
    return cat(t, opts);
}

// An IPv6 packet with the TCP checksum filled in; ext goes between the
// fixed header and the segment.
bytes tcp6(uint8_t hlim, const bytes &ext, uint8_t nh, const bytes &seg) {
    // nh goes into the fixed header, so it must name the first header in ext, or TCP itself if ext
    // is empty. With an 8-byte fragment header the segment starts at 48.
    bytes ip = ipv6("2001:db9::1", "2001:db8::7", nh, hlim, cat(ext, seg));
    size_t l4 = 40 + ext.size();
    uint16_t c = tcp6_sum(ip, l4);
    ip[l4 + 16] = uint8_t(c >> 8);
    ip[l4 + 17] = uint8_t(c);
    return ip;
}

bytes in_frame(const bytes &ip) { return eth(kHostMac, kPeerMac, 0x86dd, ip); }
bytes out_frame(const bytes &ip) { return eth(kNbrMac, kOurMac, 0x86dd, ip); }

class Route6 : public ::testing::Test {
protected:
    // Port 1 receives in VRF 5, and the route leads to neighbour 100 behind port 2. Tests that
    // loop over cases call this again to start afresh.
    void SetUp() override {
        th_setup(4, 3);
        th_cmd("portvrf add 1 5");
        th_cmd("portvrf add 2 5");
        th_cmd("neigh6 add 100 fe80::2 00:00:00:00:00:02 5 00:00:00:00:00:01 2");
        th_cmd("route6 add 2001:db8:: 32 100 0 5");
    }
    // The usual packet has 50 bytes: 40 of fixed header, 8 of UDP and 2 of data.
    bytes pkt(uint8_t hlim = 64, uint8_t nh = 17, const bytes &payload = udp(1000, 2000, hx("0102"))) {
        return ipv6("2001:db9::1", "2001:db8::7", nh, hlim, payload);
    }
    int64_t drops() { return ifaceStat[1]->dropPackets; }
};

TEST_F(Route6, ForwardsWithHopLimitDecrementedAndPuntsBelowThree) {
    th_rx(1, in_frame(pkt(3)));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 2);
    EXPECT_EQ(th.sent[0].data, out_frame(pkt(2)));
    EXPECT_EQ(vrf6(5)->packets, 1);
    EXPECT_EQ(route_at(5, "2001:db8::7")->bytes, 14 + 50);
    EXPECT_EQ(ifaceStat[1]->ipv6Packets, 1);

    th.sent.clear();
    th_rx(1, in_frame(pkt(2)));
    ASSERT_EQ(th.sent.size(), 1u);
    // The punted packet still has the hop limit it arrived with. The 4 bytes in front are the
    // ingress port.
    EXPECT_EQ(th.sent[0].data, cat(hx("00000001"), in_frame(pkt(2))));
    EXPECT_EQ(punts, 9);
}

TEST_F(Route6, CutsPaddingAndDropsWhatDoesNotFit) {
    bytes f = in_frame(pkt());
    f.resize(f.size() + 20, 0xee);
    th_rx(1, f);
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].data, out_frame(pkt(63)));

    th.sent.clear();
    bytes good = pkt();
    bytes fragHdr = hx("11000000 00000001");  // next header UDP, offset 0
    struct {
        const char *why;
        bytes ip;
    } cases[] = {
        {"one byte short of the payload length", bytes(good.begin(), good.end() - 1)},
        {"shorter than the fixed header", bytes(good.begin(), good.begin() + 39)},
        {"version 4 in an IPv6 frame",
         [&] {
             bytes b = good;
             b[0] = 0x40;
             return b;
         }()},
        {"fragment header cut short", pkt(64, 44, hx("11000000"))},
        {"UDP without its ports", pkt(64, 17, hx("0001"))},
        {"UDP ports missing after a fragment header", pkt(64, 44, cat(fragHdr, hx("0001")))},
        {"ICMPv6 without its identifier", pkt(64, 58, hx("8000000000"))},
    };
    int64_t n = 0;
    for (auto &c : cases) {
        th_rx(1, in_frame(c.ip));
        EXPECT_TRUE(th.sent.empty()) << c.why;
        EXPECT_EQ(drops(), ++n) << c.why;
        th.sent.clear();
    }
}

TEST_F(Route6, FragmentHeaderGivesProtocolAndTransportOffset) {
    // Offset 0 and no more-fragments: still a fragment header, so the
    // transport header is found 8 bytes further and its protocol inside.
    th_cmd("tcpmss6in add 1 1400");
    bytes frag = hx("06000000 00000007");
    th_rx(1, in_frame(tcp6(64, frag, 44, tcp_syn(hx("020405b4")))));
    ASSERT_EQ(th.sent.size(), 1u);
    // IPv6 has no header checksum, so only the TCP one changes: 05b4 became 0578, which is 1400.
    // The expected value is computed from scratch.
    bytes want = tcp6(63, frag, 44, tcp_syn(hx("02040578")));
    EXPECT_EQ(th.sent[0].data, out_frame(want));
    bytes got(th.sent[0].data.begin() + 14, th.sent[0].data.end());
    EXPECT_EQ(tcp6_sum(got, 48), 0);
}

// Behind a fragment header with a non-zero offset there is no transport
// header: a last piece shorter than the ports is routed, and TCP data is
// never clamped.
TEST_F(Route6, LaterFragmentsHaveNoTransportHeader) {
    th_cmd("tcpmss6in add 1 1400");
    bytes udpPiece = pkt(64, 44, hx("11000008 00000001 0001"));  // offset 1, last
    bytes tcpPiece = pkt(64, 44, cat(hx("06000009 00000002"), tcp_syn(hx("020405b4"))));
    th_rx(1, in_frame(udpPiece));
    th_rx(1, in_frame(tcpPiece));
    auto out = th_sent(2);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], out_frame(pkt(63, 44, hx("11000008 00000001 0001"))));
    EXPECT_EQ(out[1], out_frame(pkt(63, 44, cat(hx("06000009 00000002"), tcp_syn(hx("020405b4"))))));
}

TEST_F(Route6, FragmentHeaderMakesAFragmentForTheLists) {
    th_cmd("inacl6 add 1 10 permit 0 0 :: :: :: :: 0 0 0 0 0 0 0 0 0 0");
    bytes frag = cat(hx("11000000 00000009"), udp(1, 2, {}));  // offset 0, no more fragments
    th_rx(1, in_frame(pkt()));
    th_rx(1, in_frame(pkt(64, 44, frag)));
    ASSERT_EQ(th.sent.size(), 2u);
    EXPECT_EQ(th.sent[0].port, 2);
    EXPECT_EQ(th.sent[1].port, 3);  // never matched: punted under budget
    EXPECT_EQ(punts, 9);
}

TEST_F(Route6, TrafficClassAndFlowLabelInTheKey) {
    bytes ip = pkt();
    ip[0] = 0x6b, ip[1] = 0x81, ip[2] = 0x23, ip[3] = 0x45;  // class 0xb8, label 0x12345
    struct {
        const char *tos;
        const char *flow;
        int port;
    } cases[] = {{"184", "74565", 2}, {"185", "74565", 3}, {"184", "74564", 3}};
    for (auto &c : cases) {
        SetUp();
        th_cmd(std::string("inacl6 add 1 10 permit 17 255 :: :: :: :: 1000 65535 2000 65535 ") + c.tos + " 255 " +
               c.flow + " 1048575 0 0");
        th_rx(1, in_frame(ip));
        ASSERT_EQ(th.sent.size(), 1u);
        EXPECT_EQ(th.sent[0].port, c.port) << c.tos << " " << c.flow;
    }
}

TEST_F(Route6, OtherExtensionHeadersAreTheProtocol) {
    // A destination options header (60) is not skipped: the key and the
    // hash see protocol 60 and no ports.
    th_rx(1, in_frame(pkt(64, 60, cat(hx("1100000000000000"), udp(1000, 2000, {})))));
    ASSERT_EQ(th.sent.size(), 1u);
    uint32_t h = 60;
    uint32_t addr[8] = {0x20010db9, 0, 0, 1, 0x20010db8, 0, 0, 7};
    for (uint32_t w : addr) h ^= w;
    EXPECT_EQ(th_ctx()->hash, h);

    // Hop-by-hop options always go to the controller, budget or not.
    th.sent.clear();
    punts = -1;
    th_rx(1, in_frame(pkt(64, 0, hx("1100000000000000"))));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 3);
    EXPECT_EQ(vrf6(5)->packets, 1);  // only the first packet was counted
}

TEST_F(Route6, MssClampAndHopLimitSettings) {
    th_cmd("tcpmss6out add 2 1200");
    th_cmd("ttlset6in add 1 9");
    // The MSS option stands behind two NOPs. Its 1460 is lowered to 1200, or 04b0; the 1024 in the
    // next packet is below the limit and stays.
    th_rx(1, in_frame(tcp6(200, {}, 6, tcp_syn(hx("01010204 05b40000")))));
    th_rx(1, in_frame(tcp6(200, {}, 6, tcp_syn(hx("01010204 04000000")))));
    th_cmd("ttlset6out add 2 77");
    th_rx(1, in_frame(tcp6(200, {}, 6, tcp_syn({}))));
    auto out = th_sent(2);
    ASSERT_EQ(out.size(), 3u);
    // The hop limit set on ingress leaves as 9, without a decrement. In the third packet the
    // egress setting of 77 comes later and wins.
    EXPECT_EQ(out[0], out_frame(tcp6(9, {}, 6, tcp_syn(hx("01010204 04b00000")))));
    EXPECT_EQ(out[1], out_frame(tcp6(9, {}, 6, tcp_syn(hx("01010204 04000000")))));
    EXPECT_EQ(out[2], out_frame(tcp6(77, {}, 6, tcp_syn({}))));
    for (auto &o : out) EXPECT_EQ(tcp6_sum(bytes(o.begin() + 14, o.end()), 40), 0);
}

TEST_F(Route6, PathMtuAndSourceCheck) {
    th_cmd("pmtud6in add 1 89");  // the packet is 90 bytes with the header
    bytes big = pkt(64, 17, udp(1, 2, bytes(42, 0)));
    th_rx(1, in_frame(big));
    ASSERT_EQ(th_sent(3).size(), 1u);

    th.sent.clear();
    th_cmd("pmtud6in add 1 90");
    th_cmd("verify6 add 1 2");
    th_rx(1, in_frame(big));  // no route back to the source
    ASSERT_EQ(th_sent(3).size(), 1u);

    th.sent.clear();
    th_cmd("neigh6 add 101 fe80::3 00:00:00:00:00:03 5 00:00:00:00:00:01 1");
    th_cmd("route6 add 2001:db9:: 32 101 0 5");
    th_rx(1, in_frame(big));
    ASSERT_EQ(th_sent(2).size(), 1u);
    EXPECT_EQ(route_at(5, "2001:db9::1")->srcPackets, 1);
}

TEST_F(Route6, LabelsDefaultRouteAndLocalDelivery) {
    th_cmd("labroute6 add 2001:db7:: 32 100 0 5 1000");
    th_cmd("mplsttl6 add 1 0");
    bytes lab = ipv6("2001:db9::1", "2001:db7::9", 17, 64, udp(1, 2, {}));
    th_rx(1, in_frame(lab));
    ASSERT_EQ(th.sent.size(), 1u);
    bytes l63 = lab;
    l63[7] = 63;
    EXPECT_EQ(th.sent[0].data, eth(kNbrMac, kOurMac, 0x8847, cat(hx("003e81ff"), l63)));

    th.sent.clear();
    bytes other = ipv6("2001:db9::1", "3000::1", 17, 64, udp(1, 2, {}));
    th_rx(1, in_frame(other));
    ASSERT_EQ(th_sent(3).size(), 1u);  // no route: punted under budget
    EXPECT_EQ(punts, 9);
    th.sent.clear();
    th_cmd("route6 add :: 0 100 0 5");
    th_rx(1, in_frame(other));
    ASSERT_EQ(th_sent(2).size(), 1u);

    th.sent.clear();
    th_cmd("myaddr6 add 2001:db8::7 128 0 5");
    punts = -1;
    th_rx(1, in_frame(pkt()));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].data, cat(hx("00000001"), in_frame(pkt(64)))) << "hop limit as received";
}

TEST(Route6Cmd, LengthsBeyond128AreIgnored) {
    th_setup(4, 3);
    th_cmd("route6 add 2001:db8:: 129 1 0 4");
    th_cmd("droproute6 add 2001:db8:: -3 4");
    // The rejected commands have still created VRF 4, without which this lookup could not be made.
    EXPECT_EQ(route_at(4, "2001:db8::"), nullptr);
    th_cmd("droproute6 add 2001:db8:: 128 4");
    ASSERT_NE(route_at(4, "2001:db8::"), nullptr);
    EXPECT_EQ(route_at(4, "2001:db8::")->cmd, 11);
    th_cmd("srvroute6 add 2001:db6:: 48 3 0 4 2001:db8::99");
    EXPECT_EQ(route_at(4, "2001:db6::1")->segment[3], 0x99u);
    th_cmd("sampler6 add 4 2");
    EXPECT_EQ(vrf6(4)->sampler, 2);
}

}  // namespace
