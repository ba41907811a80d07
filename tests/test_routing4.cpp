// IPv4 routing through the whole pipeline: header checks, the per-port
// steps, the TTL, sampling and every route action.
#include <arpa/inet.h>
#include <cstring>

#include <gtest/gtest.h>

#include "containers/tree.h"
#include "quarx.h"
#include "testhost.h"

namespace {

const char *kHostMac = "0000000000aa";  // the router's port as the sender sees it
const char *kPeerMac = "0000000000bb";
const char *kNbrMac = "000000000002";
const char *kOurMac = "000000000001";

// The lookup reads the key through a pointer, so the number is put in a 32-bit variable first. The
// result points at the live record, which lets a test read its counters directly and even write to
// it.
vrf2rib_entry *vrf4(int v) {
    int32_t k = v;
    return static_cast<vrf2rib_entry *>(hasht_find(&vrf2rib4_table, &k));
}

route4_entry *route_at(int vrf, const char *addr) {
    in_addr a;
    inet_pton(AF_INET, addr, &a);
    return static_cast<route4_entry *>(tree_match4(&vrf4(vrf)->routes, ntohl(a.s_addr)));
}

neigh_entry *neigh(int id) {
    int32_t k = id;
    return static_cast<neigh_entry *>(hasht_find(&neigh_table, &k));
}

// Builds a datagram whose length field covers the 8 header bytes and the data, so 4 bytes of data
// give 12. The checksum stays 0, which in IPv4 means that the sender computed none.
bytes udp(int sport, int dport, const bytes &data) {
    bytes h = {uint8_t(sport >> 8), uint8_t(sport), uint8_t(dport >> 8), uint8_t(dport), 0, 0, 0, 0};
    int len = 8 + (int)data.size();
    h[4] = uint8_t(len >> 8);
    h[5] = uint8_t(len);
    return cat(h, data);
}

// The TCP checksum over the IPv4 pseudo header, computed from scratch.
uint16_t tcp4_sum(const bytes &ip) {
    // The low four bits of the first byte count 32-bit words, so 0x45 gives a 20-byte header. What
    // remains of the packet is the TCP length that the pseudo header needs.
    int hl = 4 * (ip[0] & 15);
    int tl = (int)ip.size() - hl;
    bytes ph(ip.begin() + 12, ip.begin() + 20);
    ph.push_back(0);
    ph.push_back(6);
    ph.push_back(uint8_t(tl >> 8));
    ph.push_back(uint8_t(tl));
    bytes all = cat(ph, bytes(ip.begin() + hl, ip.end()));
    // Over a segment whose checksum field is zero this gives the value to store there; over a
    // finished segment it gives 0 if the stored value is right. tcp4 uses the first property and
    // the tests the second.
    return inet_csum(all.data(), all.size());
}

// A TCP segment with the given flags and options, checksum filled in.
bytes tcp4(const std::string &src, const std::string &dst, uint8_t ttl, uint8_t flags, const bytes &opts) {
    bytes t(20, 0);
    t[0] = 0x30, t[1] = 0x39, t[2] = 0x00, t[3] = 0x50;
    // The data offset counts 32-bit words in the upper half of the byte: 20 bytes plus 4 of
    // options make 6 words, so 0x60. Options must therefore come in multiples of 4 bytes.
    t[12] = uint8_t(((20 + opts.size()) / 4) << 4);
    t[13] = flags;
    t[14] = 0xff, t[15] = 0xff;
    bytes ip = ipv4(src, dst, 6, ttl, cat(t, opts));
    // The sum covers its own field, so the field has to be zero while the sum is taken. The 20 is
    // the IPv4 header in front, which carries no options here.
    ip[20 + 16] = 0, ip[20 + 17] = 0;
    uint16_t c = tcp4_sum(ip);
    ip[20 + 16] = uint8_t(c >> 8);
    ip[20 + 17] = uint8_t(c);
    return ip;
}

bytes in_frame(const bytes &ip) { return eth(kHostMac, kPeerMac, 0x0800, ip); }
bytes out_frame(const bytes &ip) { return eth(kNbrMac, kOurMac, 0x0800, ip); }
// The controller receives a frame behind the number of the port it came in on, as four bytes with
// the highest first. Port 1 gives 00000001.
bytes punted(int port, const bytes &frame) {
    bytes h = {uint8_t(port >> 24), uint8_t(port >> 16), uint8_t(port >> 8), uint8_t(port)};
    return cat(h, frame);
}

// Works on a copy, so the caller's packet keeps its TTL. The header checksum is zeroed and
// computed afresh over the header alone, which also makes this the way to repair a packet after
// other header bytes were edited: pass the TTL it already has.
bytes with_ttl(bytes ip, uint8_t ttl) {
    ip[8] = ttl;
    ip[10] = ip[11] = 0;
    uint16_t c = inet_csum(ip.data(), 4 * (ip[0] & 15));
    ip[10] = uint8_t(c >> 8);
    ip[11] = uint8_t(c);
    return ip;
}

// Port 1 receives in VRF 5; neighbour 100 sits behind port 2; routes to
// 192.168.0.0/16 go there. Port 3 is the CPU port.
class Route4 : public ::testing::Test {
protected:
    // Tests that loop over cases call this again by hand to start each case without the settings
    // and sent frames of the one before.
    void SetUp() override {
        th_setup(4, 3);
        th_routed("192.168.0.0 16");
    }
    // The packet is 32 bytes long: 20 of IPv4 header, 8 of UDP and 4 of data. Another proto
    // changes just the protocol number, the payload remains the same UDP datagram.
    bytes pkt(uint8_t ttl = 64, uint8_t proto = 17) {
        return ipv4("10.1.1.1", "192.168.1.1", proto, ttl, udp(1000, 2000, hx("01020304")));
    }
    int64_t drops() { return ifaceStat[1]->dropPackets; }
};

TEST_F(Route4, ForwardsWithTtlDecrementedAndPuntsBelowThree) {
    // 3 is the lowest TTL that is still forwarded, and it leaves as 2. A packet that arrives with
    // 2 goes to the controller instead.
    th_rx(1, in_frame(pkt(3)));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 2);
    EXPECT_EQ(th.sent[0].data, out_frame(pkt(2)));
    // Summing a header together with its stored checksum gives 0 when the checksum is right. The
    // 14 bytes skipped are the Ethernet header.
    EXPECT_EQ(inet_csum(th.sent[0].data.data() + 14, 20), 0);
    EXPECT_EQ(vrf4(5)->packets, 1);
    EXPECT_EQ(route_at(5, "192.168.1.1")->packets, 1);
    EXPECT_EQ(neigh(100)->packets, 1);
    EXPECT_EQ(ifaceStat[1]->ipv4Packets, 1);
    // The hash saw the addresses, the protocol and both ports.
    EXPECT_EQ(th_ctx()->hash, 0x0a010101u ^ 0xc0a80101u ^ 17u ^ 1000u ^ 2000u);

    th.sent.clear();
    th_rx(1, in_frame(pkt(2)));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 3);
    // The expired packet is handed over as it arrived, with TTL 2 and not 1. It also never reached
    // the VRF counter, which stays at 1 below.
    EXPECT_EQ(th.sent[0].data, punted(1, in_frame(pkt(2))));
    EXPECT_EQ(punts, 9);
    EXPECT_EQ(vrf4(5)->packets, 1);

    // With the budget spent the expiry is a counted drop.
    th.sent.clear();
    // A negative budget stands for one that is used up, so what would have been punted is now
    // dropped.
    punts = -1;
    th_rx(1, in_frame(pkt(1)));
    EXPECT_TRUE(th.sent.empty());
    EXPECT_EQ(drops(), 1);
}

TEST_F(Route4, CutsPaddingOffTheFrame) {
    bytes ip = ipv4("10.1.1.1", "192.168.1.1", 17, 64, udp(1, 2, {}));  // 28 bytes
    bytes f = in_frame(ip);
    f.resize(60, 0xee);
    th_rx(1, f);
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].data, out_frame(with_ttl(ip, 63)));
    EXPECT_EQ(neigh(100)->bytes, 14 + 28);
}

TEST_F(Route4, MalformedHeadersAreDroppedAndCounted) {
    bytes good = pkt();
    struct {
        const char *why;
        bytes ip;
    } cases[] = {
        {"one byte short of the total length", bytes(good.begin(), good.end() - 1)},
        {"shorter than a header", bytes(good.begin(), good.begin() + 19)},
        {"header length 4 words",
         [&] {
             bytes b = good;
             b[0] = 0x44;
             return b;
         }()},
        {"version 6 in an IPv4 frame",
         [&] {
             bytes b = good;
             b[0] = 0x65;
             return b;
         }()},
        {"total length below the header length",
         [&] {
             bytes b = good;
             b[2] = 0;
             b[3] = 16;
             return b;
         }()},
        {"header length past the total length",
         [&] {
             bytes b = good;
             b[0] = 0x4f;
             return b;
         }()},
        {"UDP without its ports", ipv4("10.1.1.1", "192.168.1.1", 17, 64, hx("0001"))},
        {"ICMP without its identifier", ipv4("10.1.1.1", "192.168.1.1", 1, 64, hx("0800000000"))},
    };
    int64_t n = 0;
    for (auto &c : cases) {
        th_rx(1, in_frame(c.ip));
        n++;
        EXPECT_TRUE(th.sent.empty()) << c.why;
        EXPECT_EQ(drops(), n) << c.why;
        th.sent.clear();
    }
    EXPECT_EQ(vrf4(5)->packets, 0);
}

TEST_F(Route4, AnIcmpIdentifierIsExactlyEnough) {
    // Type, code and checksum take 4 bytes and the identifier 2, so 6 bytes are the shortest ICMP
    // payload that passes. The malformed cases above include one of 5 bytes.
    bytes ip = ipv4("10.1.1.1", "192.168.1.1", 1, 64, hx("080000001234"));
    th_rx(1, in_frame(ip));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].data, out_frame(with_ttl(ip, 63)));
}

TEST_F(Route4, TtlSetOnIngressAndEgressKeepsAValidChecksum) {
    th_cmd("ttlset4in add 1 64");
    th_rx(1, in_frame(pkt(200)));
    ASSERT_EQ(th.sent.size(), 1u);
    // The packet leaves with exactly 64 and not 63: a TTL set on ingress takes the place of the
    // decrement.
    EXPECT_EQ(th.sent[0].data, out_frame(pkt(64)));
    EXPECT_EQ(inet_csum(th.sent[0].data.data() + 14, 20), 0);

    // Raising the TTL makes the checksum borrow around.
    th.sent.clear();
    th_cmd("ttlset4out add 2 250");
    // The ingress setting of 64 is still in force. The egress step runs later, so its 250 is what
    // leaves the router.
    th_rx(1, in_frame(pkt(9)));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].data, out_frame(pkt(250)));
    EXPECT_EQ(inet_csum(th.sent[0].data.data() + 14, 20), 0);
}

TEST_F(Route4, MssClampOnSynOnly) {
    const bytes mss1460 = hx("020405b4"), mss1300 = hx("02040514");
    const bytes nopsMss = hx("0101080a000000010000000202040 5b4 00000000");
    struct {
        const char *why;
        const char *cmd;
        uint8_t flags;
        bytes opts;
        bytes want;  // options expected to leave
    } cases[] = {
        {"ingress 1460 lowered to 1400", "tcpmss4in add 1 1400", 0x02, mss1460, hx("02040578")},
        {"egress 1460 lowered to 1400", "tcpmss4out add 2 1400", 0x02, mss1460, hx("02040578")},
        {"1300 already below", "tcpmss4in add 1 1400", 0x02, mss1300, mss1300},
        {"no options", "tcpmss4in add 1 1400", 0x02, {}, {}},
        {"not a SYN", "tcpmss4in add 1 1400", 0x10, mss1460, mss1460},
        {"MSS behind NOPs and a timestamp", "tcpmss4in add 1 1400", 0x12, nopsMss,
         hx("0101080a00000001000000020204057800000000")},
        {"MSS behind one NOP: its value straddles two checksum words", "tcpmss4in add 1 1400", 0x02,
         hx("01020405b4000000"), hx("0102040578000000")},
        {"the last of two MSS options counts", "tcpmss4in add 1 1400", 0x02, hx("020405dc020405b4"),
         hx("020405dc02040578")},
        {"an option length below 3 steps 2 bytes", "tcpmss4in add 1 1400", 0x02, hx("0800020405b40000"),
         hx("0800020405780000")},
        {"an end-of-options stops the walk", "tcpmss4in add 1 1400", 0x02, hx("00000000020405b4"),
         hx("00000000020405b4")},
    };
    for (auto &c : cases) {
        SetUp();
        th_cmd(c.cmd);
        bytes in = tcp4("10.1.1.1", "192.168.1.1", 64, c.flags, c.opts);
        th_rx(1, in_frame(in));
        ASSERT_EQ(th.sent.size(), 1u) << c.why;
        bytes want = tcp4("10.1.1.1", "192.168.1.1", 63, c.flags, c.want);
        EXPECT_EQ(th.sent[0].data, out_frame(want)) << c.why;
        bytes got(th.sent[0].data.begin() + 14, th.sent[0].data.end());
        EXPECT_EQ(tcp4_sum(got), 0) << c.why;
    }
}

TEST_F(Route4, MssStepDropsATcpHeaderCutShort) {
    th_cmd("tcpmss4in add 1 1400");
    bytes syn = tcp4("10.1.1.1", "192.168.1.1", 64, 0x02, hx("020405b4"));
    // The SYN has 20 bytes of IPv4 header and 24 of TCP. The first case keeps 19 bytes of TCP, the
    // second 23 although the data offset promises 24. Both are wrapped in a new IPv4 header with a
    // matching length, so that the TCP part alone is at fault.
    struct {
        const char *why;
        bytes ip;
    } cases[] = {
        {"19 bytes of TCP", ipv4("10.1.1.1", "192.168.1.1", 6, 64, bytes(syn.begin() + 20, syn.begin() + 39))},
        {"options cut off", ipv4("10.1.1.1", "192.168.1.1", 6, 64, bytes(syn.begin() + 20, syn.end() - 1))},
    };
    int64_t n = 0;
    for (auto &c : cases) {
        th_rx(1, in_frame(c.ip));
        EXPECT_TRUE(th.sent.empty()) << c.why;
        EXPECT_EQ(drops(), ++n) << c.why;
    }
    // Without the setting nothing reads the TCP header beyond its ports.
    th_cmd("tcpmss4in add 1 0");
    // A setting of 0 switches the clamp off. The same 19 bytes now pass, because the ports need
    // only the first 4 of them.
    th_rx(1, in_frame(cases[0].ip));
    EXPECT_EQ(th.sent.size(), 1u);
}

// Fragment flags and offset at bytes 6 and 7, checksum made good again.
bytes fragment(bytes ip, int offset, bool more) {
    // The offset is 13 bits wide and counts units of 8 bytes, so 185 stands for byte 1480. Its
    // upper 5 bits share byte 6 with the more-fragments flag, 0x20.
    ip[6] = uint8_t((more ? 0x20 : 0) | ((offset >> 8) & 0x1f));
    ip[7] = uint8_t(offset);
    return with_ttl(ip, ip[8]);
}

// A later fragment carries data where a first one has its transport
// header: its last piece may be shorter than any port field, and a TCP
// one must not have its data clamped as if it were a SYN.
TEST_F(Route4, LaterFragmentsHaveNoTransportHeader) {
    th_cmd("tcpmss4in add 1 1400");
    bytes syn = tcp4("10.1.1.1", "192.168.1.1", 64, 0x02, hx("020405b4"));
    bytes synData(syn.begin() + 20, syn.end());
    struct {
        const char *why;
        bytes ip;
        bool forwarded;
    } cases[] = {
        {"last UDP piece of 2 bytes", fragment(ipv4("10.1.1.1", "192.168.1.1", 17, 64, hx("0001")), 185, false), true},
        {"last ICMP piece of 5 bytes", fragment(ipv4("10.1.1.1", "192.168.1.1", 1, 64, hx("0800000000")), 3, false),
         true},
        {"TCP data that looks like a SYN with MSS 1460",
         fragment(ipv4("10.1.1.1", "192.168.1.1", 6, 64, synData), 1, true), true},
        {"a first fragment still needs its ports",
         fragment(ipv4("10.1.1.1", "192.168.1.1", 17, 64, hx("0001")), 0, true), false},
    };
    int64_t d = 0;
    for (auto &c : cases) {
        th.sent.clear();
        th_rx(1, in_frame(c.ip));
        if (!c.forwarded) {
            EXPECT_TRUE(th.sent.empty()) << c.why;
            EXPECT_EQ(drops(), ++d) << c.why;
            continue;
        }
        ASSERT_EQ(th.sent.size(), 1u) << c.why;
        EXPECT_EQ(th.sent[0].data, out_frame(with_ttl(c.ip, 63))) << c.why;
    }
}

TEST_F(Route4, PathMtuPuntsEvenWithoutDontFragment) {
    bytes ip = pkt();  // 32 bytes, DF clear
    th_cmd("pmtud4in add 1 31");
    th_rx(1, in_frame(ip));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 3);
    EXPECT_EQ(th.sent[0].data, punted(1, in_frame(ip)));

    th.sent.clear();
    th_cmd("pmtud4in add 1 32");
    th_cmd("pmtud4out add 2 31");
    th_rx(1, in_frame(ip));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 3);
    // The egress test runs after the TTL step: the punt carries the new TTL.
    EXPECT_EQ(th.sent[0].data, punted(1, in_frame(with_ttl(ip, 63))));

    th.sent.clear();
    th_cmd("pmtud4out add 2 32");
    th_rx(1, in_frame(ip));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 2);
}

// The egress steps run in their order: the filter sees the packet before
// the egress TTL setting, which only what passes gets.
TEST_F(Route4, EgressFilterComesBeforeTheEgressTtl) {
    th_cmd("ttlset4out add 2 200");
    th_cmd("outacl4 add 2 10 deny 0 0");
    th_rx(1, in_frame(pkt()));
    ASSERT_EQ(th.sent.size(), 1u);
    // A denied packet goes to the controller while the budget lasts. Its TTL of 63 shows how far
    // it came: past the decrement, but not to the setting of 200.
    EXPECT_EQ(th.sent[0].data, punted(1, in_frame(pkt(63))));
    EXPECT_EQ(punts, 9);

    th.sent.clear();
    // A rule with the same sequence number replaces the earlier one, so the deny is gone.
    th_cmd("outacl4 add 2 10 permit 0 0");
    th_rx(1, in_frame(pkt()));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].data, out_frame(pkt(200)));
}

TEST_F(Route4, SourceCheckLooseAndStrict) {
    th_cmd("neigh4 add 101 10.0.0.3 00:00:00:00:00:03 5 00:00:00:00:00:01 1");
    th_cmd("route4 add 10.1.0.0 16 101 0 5");  // sources behind port 1
    th_cmd("route4 add 10.2.0.0 16 100 0 5");  // sources behind port 2
    th_cmd("droproute4 add 10.3.0.0 16 5");
    th_cmd("myaddr4 add 10.4.0.0 16 0 5");
    auto from = [](const char *src) { return in_frame(ipv4(src, "192.168.1.1", 17, 64, udp(1, 2, {}))); };
    struct {
        int mode;
        const char *src;
        int port;  // where it goes: 2 forwarded, 3 punted, -1 dropped
    } cases[] = {
        {1, "10.1.1.1", 2}, {1, "10.2.1.1", 2}, {1, "10.4.1.1", 2}, {1, "10.9.1.1", 3},  {1, "10.3.1.1", -1},
        {2, "10.1.1.1", 2}, {2, "10.2.1.1", 3}, {2, "10.9.1.1", 3}, {2, "10.3.1.1", -1},
    };
    for (auto &c : cases) {
        th_cmd("verify4 add 1 " + std::to_string(c.mode));
        th.sent.clear();
        int64_t d = drops();
        int64_t seen = route_at(5, c.src) ? route_at(5, c.src)->srcPackets : 0;
        th_rx(1, from(c.src));
        std::string why = std::string(c.src) + " mode " + std::to_string(c.mode);
        if (c.port < 0) {
            EXPECT_TRUE(th.sent.empty()) << why;
            EXPECT_EQ(drops(), d + 1) << why;
        } else {
            ASSERT_EQ(th.sent.size(), 1u) << why;
            EXPECT_EQ(th.sent[0].port, c.port) << why;
        }
        if (route_at(5, c.src)) {
            EXPECT_EQ(route_at(5, c.src)->srcPackets, seen + 1) << why;
        }
    }
}

TEST_F(Route4, SamplerCopiesEveryNthPacketFirstIncluded) {
    th_cmd("sampler4 add 5 3");
    for (int i = 0; i < 7; i++) th_rx(1, in_frame(pkt(64)));
    auto cpu = th_sent(3);
    EXPECT_EQ(th_sent(2).size(), 7u);
    ASSERT_EQ(cpu.size(), 3u);  // packets 1, 4 and 7
    bytes copy = cat(hx("80000001"), in_frame(pkt(63)));
    for (auto &c : cpu) EXPECT_EQ(c, copy);
    EXPECT_EQ(ifaceStat[3]->txPackets, 3);

    // Without a spare buffer for the copy the packet itself is dropped.
    th_cmd("sampler4 add 5 1");
    th.sent.clear();
    packetContext *ctx = th_ctx();
    unsigned char *keep = ctx->spareBuf[2];
    ctx->spareBuf[2] = nullptr;
    th.allocFailAfter = th.allocCalls;  // refill fails as well
    th_rx(1, in_frame(pkt(64)));
    ctx->spareBuf[2] = keep;
    th.allocFailAfter = -1;
    EXPECT_TRUE(th.sent.empty());
    EXPECT_EQ(drops(), 1);

    // With no CPU port to send the copy to, the packet ends at the sampler:
    // nothing leaves, nothing counts as a drop, the VRF does not count it.
    th_rx(1, in_frame(pkt(64)));
    int64_t seen = vrf4(5)->packets;
    th.sent.clear();
    cpuPort = 4;
    th_rx(1, in_frame(pkt(64)));
    cpuPort = 3;
    EXPECT_TRUE(th.sent.empty());
    EXPECT_EQ(drops(), 1);
    EXPECT_EQ(vrf4(5)->packets, seen);
}

TEST_F(Route4, LabelledRoutesCarryTheLabelTtl) {
    th_cmd("labroute4 add 172.16.0.0 12 100 0 5 777");
    th_cmd("vpnroute4 add 172.17.0.0 16 100 0 5 16 17");
    bytes l1 = ipv4("10.1.1.1", "172.16.9.9", 17, 64, udp(1, 2, {}));
    bytes l2 = ipv4("10.1.1.1", "172.17.9.9", 17, 64, udp(1, 2, {}));
    // label 777 bottom of stack, TTL 63; then 16 over 17 (bottom), TTL 63
    th_rx(1, in_frame(l1));
    th_rx(1, in_frame(l2));
    th_cmd("mplsttl4 add 1 0");  // labels get 255
    th_rx(1, in_frame(l1));
    th_rx(1, in_frame(l2));
    auto out = th_sent(2);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], eth(kNbrMac, kOurMac, 0x8847, cat(hx("0030913f"), with_ttl(l1, 63))));
    EXPECT_EQ(out[1], eth(kNbrMac, kOurMac, 0x8847, cat(hx("0001003f 0001113f"), with_ttl(l2, 63))));
    EXPECT_EQ(out[2], eth(kNbrMac, kOurMac, 0x8847, cat(hx("003091ff"), with_ttl(l1, 63))));
    EXPECT_EQ(out[3], eth(kNbrMac, kOurMac, 0x8847, cat(hx("000100ff 000111ff"), with_ttl(l2, 63))));
    EXPECT_EQ(route_at(5, "172.17.9.9")->packets, 2);
}

TEST_F(Route4, PolkaRoutesPushTheHeaderWithTheLabelTtl) {
    th_cmd("polroute4 add 172.18.0.0 16 100 0 5 000102030405060708090a0b0c0d0e0f");
    th_cmd("mpolroute4 add 172.19.0.0 16 100 0 5 f0");
    bytes u = ipv4("10.1.1.1", "172.18.0.1", 17, 64, udp(1, 2, {}));
    bytes m = ipv4("10.1.1.1", "172.19.0.1", 17, 64, udp(1, 2, {}));
    th_rx(1, in_frame(u));
    th_cmd("mplsttl4 add 1 0");
    th_rx(1, in_frame(m));
    auto out = th_sent(2);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0],
              eth(kNbrMac, kOurMac, 0x8842, cat(hx("003f0800 000102030405060708090a0b0c0d0e0f"), with_ttl(u, 63))));
    EXPECT_EQ(out[1],
              eth(kNbrMac, kOurMac, 0x8842, cat(hx("01ff0800 f0000000000000000000000000000000"), with_ttl(m, 63))));
}

TEST_F(Route4, DefaultRouteCatchesTheRestAndItsAbsencePunts) {
    bytes ip = ipv4("10.1.1.1", "8.8.8.8", 17, 64, udp(1, 2, {}));
    th_rx(1, in_frame(ip));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 3);
    EXPECT_EQ(punts, 9);
    EXPECT_EQ(vrf4(5)->packets, 1);  // counted before the lookup

    th.sent.clear();
    th_cmd("route4 add 0.0.0.0 0 100 0 5");
    th_rx(1, in_frame(ip));
    th_rx(1, in_frame(pkt()));  // the /16 still wins for its addresses
    ASSERT_EQ(th.sent.size(), 2u);
    EXPECT_EQ(th.sent[0].data, out_frame(with_ttl(ip, 63)));
    EXPECT_EQ(route_at(5, "8.8.8.8")->packets, 1);
    EXPECT_EQ(route_at(5, "192.168.1.1")->packets, 1);

    th.sent.clear();
    th_cmd("route4 del 0.0.0.0 0 100 0 5");
    punts = -1;
    th_rx(1, in_frame(ip));
    EXPECT_TRUE(th.sent.empty());
    EXPECT_EQ(drops(), 1);
}

TEST_F(Route4, LocalDeliveryPuntsWithoutAControlPlaneList) {
    th_cmd("myaddr4 add 10.0.0.1 32 0 5");
    bytes ip = ipv4("10.1.1.1", "10.0.0.1", 17, 64, udp(1, 2, {}));
    punts = -1;  // local traffic is not an exception
    th_rx(1, in_frame(ip));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].data, punted(1, in_frame(ip))) << "the TTL and checksum as received";

    // GTSM: 255 stays 255 even where the port sets the TTL on the way in.
    th.sent.clear();
    th_cmd("ttlset4in add 1 64");
    bytes gtsm = ipv4("10.1.1.1", "10.0.0.1", 6, 255, udp(1, 2, {}));
    th_rx(1, in_frame(gtsm));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].data, punted(1, in_frame(gtsm)));
    th_cmd("ttlset4in del 1 0");
    // An expiring TTL stays an exception under the budget, unchanged.
    th.sent.clear();
    punts = 0;
    bytes expiring = ipv4("10.1.1.1", "10.0.0.1", 17, 2, udp(1, 2, {}));
    th_rx(1, in_frame(expiring));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].data, punted(1, in_frame(expiring)));
    EXPECT_EQ(punts, -1);
    punts = -1;

    th.sent.clear();
    acl4init(&vrf4(5)->coppacl);  // an empty control-plane list
    th_rx(1, in_frame(ip));
    EXPECT_TRUE(th.sent.empty());
    EXPECT_EQ(drops(), 1);
}

TEST_F(Route4, RsvpAlwaysGoesToTheController) {
    punts = -1;
    // 46 is the protocol number of RSVP. The packet is picked out by that number before the VRF
    // counts it, and the spent budget does not hold it back.
    th_rx(1, in_frame(pkt(64, 46)));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 3);
    EXPECT_EQ(vrf4(5)->packets, 0);
}

TEST_F(Route4, DropAndUnknownActionsAndMissingNextHops) {
    th_cmd("droproute4 add 192.168.2.0 24 5");
    th_cmd("route4 add 192.168.3.0 24 999 0 5");  // no such neighbour
    th_cmd("neigh4 add 102 10.0.0.9 00:00:00:00:00:09 5 00:00:00:00:00:01 7");
    th_cmd("route4 add 192.168.4.0 24 102 0 5");  // its port has no record
    th_cmd("labroute4 add 192.168.5.0 24 999 0 5 44");
    const char *dst[] = {"192.168.2.1", "192.168.3.1", "192.168.4.1", "192.168.5.1"};
    for (int i = 0; i < 4; i++) {
        th_rx(1, in_frame(ipv4("10.1.1.1", dst[i], 17, 64, udp(1, 2, {}))));
        EXPECT_TRUE(th.sent.empty()) << dst[i];
        EXPECT_EQ(drops(), i + 1) << dst[i];
        EXPECT_EQ(route_at(5, dst[i])->packets, 1) << dst[i];
    }
}

TEST_F(Route4, PortsOutsideRoutingDropAndVrfsMustExist) {
    th_cmd("portvrf add 0 77");  // no IPv4 VRF 77
    th_rx(0, in_frame(pkt()));
    EXPECT_TRUE(th.sent.empty());
    EXPECT_EQ(ifaceStat[0]->dropPackets, 1);
    // An IPv6 VRF of the same number does not serve IPv4.
    th_cmd("route6 add 2001:db8:: 32 100 0 77");
    th_rx(0, in_frame(pkt()));
    EXPECT_EQ(ifaceStat[0]->dropPackets, 2);
}

// The packet key as the list steps see it: one permit rule on one field
// forwards the packet, its near miss leaves it to the list's default
// (punted under budget).
TEST_F(Route4, PacketKeyFieldsReachTheLists) {
    bytes udpPkt = ipv4("10.1.1.1", "192.168.1.1", 17, 64, udp(1000, 2000, {}));
    udpPkt[1] = 0x28;                    // type of service
    udpPkt[4] = 0x12, udpPkt[5] = 0x34;  // identification
    udpPkt = with_ttl(udpPkt, 64);
    bytes icmp = ipv4("10.1.1.1", "192.168.1.1", 1, 64, hx("08000000abcd0001"));
    struct {
        const char *why;
        const bytes *ip;
        int field;  // value token index in the rule below
        const char *value;
        const char *mask;
        bool hit;
    } cases[] = {
        {"protocol", &udpPkt, 0, "17", "255", true},
        {"protocol near miss", &udpPkt, 0, "6", "255", false},
        {"source address", &udpPkt, 2, "10.1.1.1", "255.255.255.255", true},
        {"source address near miss", &udpPkt, 2, "10.1.1.2", "255.255.255.255", false},
        {"destination address", &udpPkt, 4, "192.168.1.1", "255.255.255.255", true},
        {"destination near miss", &udpPkt, 4, "192.168.1.0", "255.255.255.255", false},
        {"source port", &udpPkt, 6, "1000", "65535", true},
        {"source port near miss", &udpPkt, 6, "1001", "65535", false},
        {"destination port", &udpPkt, 8, "2000", "65535", true},
        {"destination port near miss", &udpPkt, 8, "2001", "65535", false},
        {"type of service", &udpPkt, 10, "40", "255", true},
        {"type of service near miss", &udpPkt, 10, "41", "255", false},
        {"identification", &udpPkt, 12, "4660", "65535", true},
        {"identification near miss", &udpPkt, 12, "4661", "65535", false},
        {"security group tag", &udpPkt, 14, "7", "65535", true},
        {"security group tag near miss", &udpPkt, 14, "8", "65535", false},
        {"ICMP identifier as source port", &icmp, 6, "43981", "65535", true},
        {"ICMP identifier as destination port", &icmp, 8, "43981", "65535", true},
        {"ICMP identifier near miss", &icmp, 8, "1", "65535", false},
    };
    for (auto &c : cases) {
        SetUp();
        th_cmd("sgtset add 1 7");
        std::vector<std::string> tok = {"0", "0", "0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0", "0", "0",
                                        "0", "0", "0",       "0",       "0",       "0",       "0", "0"};
        tok[c.field] = c.value;
        tok[c.field + 1] = c.mask;
        std::string rule = "inacl4 add 1 10 permit";
        for (auto &t : tok) rule += " " + t;
        th_cmd(rule);
        th_rx(1, in_frame(*c.ip));
        ASSERT_EQ(th.sent.size(), 1u) << c.why;
        EXPECT_EQ(th.sent[0].port, c.hit ? 2 : 3) << c.why;
    }
}

TEST(Route4Cmd, RouteCommandsFillTheRecord) {
    th_setup(4, 3);
    th_cmd("srvroute4 add 10.0.0.0 8 7 0 9 2001:db8::1");
    th_cmd("polroute4 add 10.1.0.0 16 7 0 9 00112233445566778899aabbccddeeff0102030405");
    th_cmd("mpolroute4 add 10.2.0.0 16 7 0 9 abc");
    th_cmd("vpnroute4 add 10.3.0.0 16 7 77 9 30 31");  // token 5 is not read
    th_cmd("myaddr4 add 10.4.0.0 16 12345 9");
    route4_entry *r = route_at(9, "10.9.9.9");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->cmd, 5);
    EXPECT_EQ(r->msk, 8);
    EXPECT_EQ(r->nexthop, 7);
    EXPECT_EQ(r->segment[0], 0x20010db8u);
    EXPECT_EQ(r->segment[3], 1u);
    r = route_at(9, "10.1.0.1");
    EXPECT_EQ(r->cmd, 9);
    // 21 bytes of text: the first 16 are the routeid, the rest is ignored.
    EXPECT_EQ(r->segment[0], 0x00112233u);
    EXPECT_EQ(r->segment[3], 0xccddeeffu);
    EXPECT_EQ(r->label1, 0);
    r = route_at(9, "10.2.0.1");
    EXPECT_EQ(r->cmd, 10);
    EXPECT_EQ(r->segment[0], 0xab0c0000u);  // a lone last digit is its own value
    EXPECT_EQ(r->segment[1], 0u);
    r = route_at(9, "10.3.0.1");
    EXPECT_EQ(r->cmd, 4);
    EXPECT_EQ(r->label1, 30);
    EXPECT_EQ(r->label2, 31);
    r = route_at(9, "10.4.0.1");
    EXPECT_EQ(r->cmd, 2);
    EXPECT_EQ(r->nexthop, 0);
}

TEST(Route4Cmd, ReplaceDeleteAndBadLengths) {
    th_setup(4, 3);
    th_cmd("route4 del 10.0.0.0 8 1 0 3");  // a delete still creates the VRF
    ASSERT_NE(vrf4(3), nullptr);
    EXPECT_EQ(vrf4(3)->routes.root.value, nullptr);

    th_cmd("route4 add 10.0.0.0 8 1 0 3");
    route_at(3, "10.1.1.1")->packets = 5;
    th_cmd("route4 add 10.0.0.0 8 2 0 3");
    EXPECT_EQ(route_at(3, "10.1.1.1")->packets, 0);
    EXPECT_EQ(route_at(3, "10.1.1.1")->nexthop, 2);

    // Lengths outside 0..32 are ignored: neither stored (at the root or
    // anywhere) nor deleting.
    th_cmd("route4 add 11.0.0.0 33 1 0 3");
    th_cmd("route4 add 11.0.0.0 -1 1 0 3");
    th_cmd("route4 add 11.0.0.0 128 1 0 3");
    EXPECT_EQ(route_at(3, "11.0.0.0"), nullptr);
    th_cmd("route4 del 10.0.0.0 40 1 0 3");
    EXPECT_NE(route_at(3, "10.1.1.1"), nullptr);

    th_cmd("route4 del 10.0.0.0 8 1 0 3");
    EXPECT_EQ(route_at(3, "10.1.1.1"), nullptr);
    EXPECT_NE(vrf4(3), nullptr);

    th_cmd("sampler4 add 3 10");
    EXPECT_EQ(vrf4(3)->sampler, 10);
    th_cmd("sampler4 del 3 10");
    EXPECT_EQ(vrf4(3)->sampler, 0);
}

TEST(Route4Cmd, NewVrfHasItsGeometry) {
    th_setup(4, 3);
    th_cmd("myaddr4 add 10.0.0.1 32 0 8");
    th_cmd("myaddr6 add 2001:db8::1 128 0 8");
    vrf2rib_entry *v4 = vrf4(8);
    int32_t k = 8;
    vrf2rib_entry *v6 = static_cast<vrf2rib_entry *>(hasht_find(&vrf2rib6_table, &k));
    ASSERT_NE(v4, nullptr);
    // The two VRFs share the number 8 but live in separate tables, each made by the command of its
    // own address family. The key sizes below differ by six words both times, 11 against 5 and 8
    // against 2: two addresses of four words in place of one each.
    ASSERT_NE(v6, nullptr);
    EXPECT_EQ(v4->routes.recSize, (int)sizeof(route4_entry));
    EXPECT_EQ(v4->nattrns.keyWords, 5);
    EXPECT_EQ(v4->tunnels.recSize, (int)sizeof(tun4_entry));
    EXPECT_EQ(v4->mroutes.keyWords, 2);
    EXPECT_EQ(v6->routes.recSize, (int)sizeof(route6_entry));
    EXPECT_EQ(v6->nattrns.keyWords, 11);
    EXPECT_EQ(v6->tunnels.recSize, (int)sizeof(tun6_entry));
    EXPECT_EQ(v6->mroutes.keyWords, 8);
    EXPECT_EQ(v6->polka.recSize, (int)sizeof(polka_entry));
    // The four record tables start with room for one record and none in
    // it; the four lists have no array until their first rule.
    for (vrf2rib_entry *v : {v4, v6}) {
        for (table_head *t : {&v->nattrns, &v->tunnels, &v->mroutes, &v->polka}) {
            EXPECT_NE(t->data, nullptr);
            EXPECT_EQ(t->capacity, 1);
            EXPECT_EQ(t->count, 0);
        }
        EXPECT_EQ(v->polka.keyWords, 1);
        for (table_head *t : {&v->coppacl, &v->flowspec, &v->pbracl, &v->natacl}) {
            EXPECT_EQ(t->data, nullptr);
            EXPECT_EQ(t->count, 0);
        }
    }
}

TEST(Checksums, CalcIPsumAddsHostOrderWords) {
    unsigned char b[8] = {0x12, 0x34, 0xff, 0xff, 0x00, 0x01, 0x7f, 0};
    uint16_t w[3];
    memcpy(w, b, 6);
    // The seventh byte has no partner and is added as it is, whatever the byte order of the host.
    // The start value 5 goes into the same sum, and the eighth byte lies past the length given.
    uint32_t s = 5u + w[0] + w[1] + w[2] + 0x7f;
    s = (s & 0xffff) + (s >> 16);
    // One fold can leave a carry of its own, so it is done twice. On a little-endian host the sum
    // 0x13595 becomes 0x3596. The result is not inverted.
    s = (s & 0xffff) + (s >> 16);
    EXPECT_EQ(calcIPsum(b, 0, 7, 5), (int)s);
}

}  // namespace
