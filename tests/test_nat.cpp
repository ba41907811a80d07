// Address translation: the rewrite with incremental checksum corrections,
// checked against packets built and summed from scratch, and the NAT list
// that punts flows without a translation.
#include "pipeline/steps.h"
#include "policy_frames.h"

using namespace pol;

namespace {

// One translation and the flow it applies to: the o fields give source and destination as
// received, the n fields what must leave. The fields follow the order of the nattrns command, so
// trns_cmd can print them straight through.
struct natCase {
    const char *why;
    int proto;
    const char *os;
    int osp;
    const char *od;
    int odp;
    const char *ns;
    int nsp;
    const char *nd;
    int ndp;
};

// The segment of a case's flow; for ICMP the identifier is the
// destination port.
bytes seg_of(int proto, int sp, int dp) {
    if (proto == 6) return tcp_hdr(sp, dp);
    if (proto == 17) return udp_hdr(sp, dp, hx("c0ffee"));
    // The source port does not reach an echo packet. The ICMP rows therefore keep osp and nsp
    // equal, and change the identifier through ndp alone.
    return icmp_echo(proto == 1 ? 8 : 128, dp, 3);
}

std::string trns_cmd(int family, const natCase &c) {
    char buf[256];
    snprintf(buf, sizeof buf, "nattrns%d add 5 %d %s %d %s %d %s %d %s %d", family, c.proto, c.os, c.osp, c.od, c.odp,
             c.ns, c.nsp, c.nd, c.ndp);
    return buf;
}

// Reads entry 0, so it names a definite translation only while the VRF holds a single one. The VRF
// must already exist, because the result of vrf4 is used unchecked.
nat4_entry *trns4(int vrf) { return static_cast<nat4_entry *>(table_at(&vrf4(vrf)->nattrns, 0)); }

class Nat : public PolicyNet {
protected:
    void SetUp() override {
        PolicyNet::SetUp();
        // A permit rule matching everything sits at sequence 10, so a flow that has no translation
        // is punted unless a lower-numbered rule catches it first.
        th_cmd("natcfg4 add 5 10 permit 0 0");
        th_cmd("natcfg6 add 5 10 permit 0 0");
    }
};

}  // namespace

// Each translation leaves with the headers a full recomputation gives.
TEST_F(Nat, Ipv4RewriteEqualsFullRecomputation) {
    const natCase cases[] = {
        {"source address only", 6, "10.0.0.1", 1000, "192.168.1.1", 80, "192.0.2.1", 1000, "192.168.1.1", 80},
        {"all four fields", 6, "10.0.0.2", 1000, "192.168.1.1", 80, "198.51.100.7", 61000, "192.168.200.3", 8080},
        {"UDP with a sum", 17, "10.0.0.1", 5353, "192.168.1.1", 53, "203.0.113.9", 1, "192.168.1.2", 65535},
        {"ICMP identifier 7 to 9", 1, "10.0.0.1", 7, "192.168.1.1", 7, "192.0.2.1", 7, "192.168.1.1", 9},
        {"other protocol: addresses only", 47, "10.0.0.1", 0, "192.168.1.1", 0, "192.0.2.1", 0, "192.168.3.3", 0},
    };
    for (const natCase &c : cases) {
        SCOPED_TRACE(c.why);
        // Translations pile up from row to row, but the captured frames are cleared so that the
        // count below belongs to this row.
        th.sent.clear();
        th_cmd(trns_cmd(4, c));
        // Protocol 47 gets four fixed bytes instead of ports. The same bytes are expected on the
        // way out, so a rewrite that touched a port or checksum position there would show.
        bytes in = ip4(c.os, c.od, c.proto, c.proto == 47 ? hx("00000800") : seg_of(c.proto, c.osp, c.odp));
        bytes want = ip4(c.ns, c.nd, c.proto, c.proto == 47 ? hx("00000800") : seg_of(c.proto, c.nsp, c.ndp));
        th_rx(1, in4(in));
        ASSERT_EQ(th.sent.size(), 1u);
        EXPECT_EQ(th.sent[0].port, 2);
        EXPECT_EQ(tohex(th.sent[0].data), tohex(fwd4(want)));
    }
    // A source-only change corrects both sums by the same difference.
    natCase c = cases[0];
    // The lookup key is the flow as received, in this word order: source port, destination port,
    // source address, destination address, protocol. The translated half is not part of it.
    int32_t key[5] = {c.osp, c.odp, (int32_t)a4(c.os), (int32_t)a4(c.od), c.proto};
    nat4_entry *n = table_get<nat4_entry>(&vrf4(5)->nattrns, key);
    ASSERT_NE(n, nullptr);
    // Ports stay 1000 and 80, so the address change is the whole difference, and TCP's pseudo
    // header covers the same addresses as the IP header sum.
    EXPECT_EQ(n->l4SumDelta, n->ipSumDelta);
    EXPECT_EQ(n->packets, 1);
    // Bytes count from the IP header on: 20 of IP and 20 of TCP, without the Ethernet header.
    EXPECT_EQ(n->bytes, 40);
}

TEST_F(Nat, Ipv6RewriteEqualsFullRecomputation) {
    const natCase cases[] = {
        {"ICMPv6 echo: addresses and identifier", 58, "2001:db9::1", 7, "2001:db8::7", 7, "2001:db9:ffff::42", 7,
         "2001:db8::7", 9},
        {"TCP source address and port", 6, "2001:db9::1", 1000, "2001:db8::7", 80, "2001:db9::beef", 40000,
         "2001:db8::7", 80},
        {"UDP destination", 17, "2001:db9::1", 1000, "2001:db8::7", 53, "2001:db9::1", 1000, "2001:db8:1::53", 5353},
    };
    for (const natCase &c : cases) {
        SCOPED_TRACE(c.why);
        th.sent.clear();
        th_cmd(trns_cmd(6, c));
        // IPv6 has no header checksum, so the transport checksum alone must absorb the address
        // change. That includes ICMPv6, whose sum covers a pseudo header, unlike ICMP over IPv4.
        bytes in = ip6(c.os, c.od, c.proto, seg_of(c.proto, c.osp, c.odp));
        bytes want = ip6(c.ns, c.nd, c.proto, seg_of(c.proto, c.nsp, c.ndp));
        th_rx(1, in6(in));
        ASSERT_EQ(th.sent.size(), 1u);
        EXPECT_EQ(tohex(th.sent[0].data), tohex(fwd6(want)));
    }
}

TEST_F(Nat, UdpChecksumZeroStaysZero) {
    th_cmd("nattrns4 add 5 17 10.0.0.1 1000 192.168.1.1 53 192.0.2.1 2000 192.168.1.1 53");
    bytes in = ip4("10.0.0.1", "192.168.1.1", 17, udp_hdr(1000, 53, hx("01020304")));
    // Offset 26 is the UDP checksum: 20 bytes of IP header plus 6. Zero there means the sender
    // computed none, so adding a correction would turn it into a wrong sum.
    in[26] = in[27] = 0;
    bytes want = ip4("192.0.2.1", "192.168.1.1", 17, udp_hdr(2000, 53, hx("01020304")));
    want[26] = want[27] = 0;
    th_rx(1, in4(in));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].data, fwd4(want));
}

// A corrected UDP sum that comes out as zero must not read as "no sum":
// it leaves as 0xffff, the other form of zero.
TEST_F(Nat, UdpSumComputedAsZeroLeavesAsAllOnes) {
    th_cmd("nattrns4 add 5 17 10.0.0.1 1000 192.168.1.1 53 192.0.2.1 2000 192.168.1.1 53");
    // Pick the payload word so that the translated datagram sums to zero.
    bytes t0 = ip4("192.0.2.1", "192.168.1.1", 17, udp_hdr(2000, 53, hx("0000")));
    // With a zero payload word the checksum is w. Putting w in that word raises the
    // one's-complement sum to 0xffff, whose complement is zero. The placeholder is already two
    // bytes long, so the lengths that enter the sum do not change.
    uint16_t w = l4_sum(t0, 20, 17, false);
    bytes pay = be16(w);
    bytes want = ip4("192.0.2.1", "192.168.1.1", 17, udp_hdr(2000, 53, pay));
    // Confirms that the chosen payload really hits the zero case; otherwise the test could pass on
    // an ordinary sum.
    ASSERT_EQ(want[26], 0xff);
    ASSERT_EQ(want[27], 0xff);
    // The received datagram has an ordinary sum, 0xbbe8. Its address and port words add to 0x0a00
    // + 0x0001 + 0x03e8 = 0x0de9, the translated ones to 0xc000 + 0x0201 + 0x07d0 = 0xc9d1, and
    // the difference takes the sum to zero.
    th_rx(1, in4(ip4("10.0.0.1", "192.168.1.1", 17, udp_hdr(1000, 53, pay))));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(tohex(th.sent[0].data), tohex(fwd4(want)));
}

TEST_F(Nat, FragmentIsNeitherTranslatedNorPunted) {
    th_cmd("nattrns4 add 5 17 10.0.0.1 1000 192.168.1.1 53 192.0.2.1 2000 192.168.1.1 53");
    bytes f = frag4(ip4("10.0.0.1", "192.168.1.1", 17, udp_hdr(1000, 53, hx("01020304"))));
    // The first fragment belongs to a flow with a translation, this one to a flow without, which
    // the permit rule would punt if it were consulted.
    bytes g = frag4(ip4("10.0.0.1", "192.168.1.1", 6, tcp_hdr(1, 2)));
    th_rx(1, in4(f));
    th_rx(1, in4(g));
    ASSERT_EQ(th.sent.size(), 2u);
    EXPECT_EQ(th.sent[0].data, fwd4(f));
    EXPECT_EQ(th.sent[1].data, fwd4(g));
    EXPECT_EQ(trns4(5)->packets, 0);
    // The step itself, called for a fragment, leaves it alone too.
    stepPkt4 s = place4(f);
    EXPECT_EQ(nat_step4(th_ctx(), &s.ps, vrf4(5), &s.ip), PKT_CONT);
    EXPECT_EQ(placed_ip(s), f);
}

TEST_F(Nat, ListPuntsPermittedFlowsWithoutTranslationPastTheBudget) {
    // Sequence 5 comes before the fixture's 10, so UDP stops at the deny while TCP falls through
    // to the permit.
    th_cmd("natcfg4 add 5 5 deny 17 255");
    // The punt budget starts out spent. The TCP packet must still be punted, and the counter must
    // still read -1 afterwards, so these punts neither wait for the budget nor draw on it.
    punts = -1;
    bytes t = ip4("10.0.0.1", "192.168.1.1", 6, tcp_hdr(1000, 80));
    bytes u = ip4("10.0.0.1", "192.168.1.1", 17, udp_hdr(1000, 53, {}));
    th_rx(1, in4(t));
    th_rx(1, in4(u));
    ASSERT_EQ(th.sent.size(), 2u);
    EXPECT_EQ(th.sent[0].port, 3);
    EXPECT_EQ(th.sent[0].data, punted(1, in4(t)));
    EXPECT_EQ(th.sent[1].data, fwd4(u)) << "a deny rule: untranslated";
    EXPECT_EQ(punts, -1);
    // The permit rule counted the TCP packet by its IP length, as t holds no Ethernet header.
    EXPECT_EQ(rule<acl4_entry>(vrf4(5)->natacl, 10)->bytes, (int64_t)t.size());
    EXPECT_EQ(rule<acl4_entry>(vrf4(5)->natacl, 5)->packets, 1);
}

TEST_F(Nat, DeletingATranslationSendsTheFlowBackToTheList) {
    th_cmd("nattrns4 add 5 6 10.0.0.1 1000 192.168.1.1 80 192.0.2.1 1000 192.168.1.1 80");
    bytes t = ip4("10.0.0.1", "192.168.1.1", 6, tcp_hdr(1000, 80));
    th_rx(1, in4(t));
    // The received flow is enough to name the entry, since the translated half is not in the key.
    th_cmd("nattrns4 del 5 6 10.0.0.1 1000 192.168.1.1 80");
    th_rx(1, in4(t));
    ASSERT_EQ(th.sent.size(), 2u);
    EXPECT_EQ(th.sent[0].port, 2);
    EXPECT_EQ(th.sent[1].data, punted(1, in4(t)));
    EXPECT_EQ(vrf4(5)->nattrns.count, 0);
}

// Routing, the egress filter and its session all see the translated flow.
TEST_F(Nat, LaterStepsSeeTheTranslatedPacket) {
    th_cmd("nattrns4 add 5 6 10.0.0.1 1000 172.16.0.1 80 192.0.2.1 2000 192.168.1.1 80");
    // Port 2 denies everything, so the packet can leave only by matching the session added next.
    th_cmd("outacl4 add 2 10 deny 0 0");
    th_cmd("inspect4 add 2 6 192.168.1.1 80 192.0.2.1 2000");
    th_rx(1, in4(ip4("10.0.0.1", "172.16.0.1", 6, tcp_hdr(1000, 80))));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].data, fwd4(ip4("192.0.2.1", "192.168.1.1", 6, tcp_hdr(2000, 80))));
    EXPECT_EQ(static_cast<insp4_entry *>(table_at(&port_rec(2)->insp4, 0))->outPackets, 1);
}

// A transport header too short to hold the checksum cannot be rewritten
// consistently: the packet is dropped rather than sent half translated.
TEST_F(Nat, TruncatedTransportHeaderIsDropped) {
    th_cmd("nattrns4 add 5 6 10.0.0.1 1000 192.168.1.1 80 192.0.2.1 1000 192.168.1.1 80");
    bytes seg = tcp_hdr(1000, 80);
    // The TCP checksum occupies bytes 16 and 17, so 17 bytes cut it in half.
    seg.resize(17);
    bytes t = ipv4("10.0.0.1", "192.168.1.1", 6, 64, seg);
    th_rx(1, in4(t));
    EXPECT_TRUE(th.sent.empty());
    EXPECT_EQ(drops(), 1);
    // The entry matched but must not count a packet that was dropped.
    EXPECT_EQ(trns4(5)->packets, 0);
}

TEST(NatCommands, DeltasListsAndDeletes) {
    th_setup();
    th_cmd("nattrns4 del 9 6 10.0.0.1 1 10.0.0.2 2");
    th_cmd("natcfg4 del 9 10 permit");
    EXPECT_EQ(vrf4(9), nullptr) << "deletes create nothing";
    th_cmd("natcfg6 add 9 10 permit");
    ASSERT_NE(vrf6(9), nullptr);
    EXPECT_EQ(vrf6(9)->natacl.count, 1);
    // The record size tells that the list was created for IPv6 rules.
    EXPECT_EQ(vrf6(9)->natacl.recSize, (int)sizeof(acl6_entry));
    // Words are taken with the first byte low: 10.0.0.1 -> 10.0.0.2 is
    // a difference of 0x0100 in the second word.
    th_cmd("nattrns4 add 9 17 10.0.0.1 1 10.0.0.3 2 10.0.0.2 1 10.0.0.3 2");
    nat4_entry *n = trns4(9);
    EXPECT_EQ(n->ipSumDelta, 0x0100);
    EXPECT_EQ(n->l4SumDelta, 0x0100);
    // A negative difference folds to its one's-complement form.
    th_cmd("nattrns4 add 9 1 10.0.0.2 9 10.0.0.3 9 10.0.0.1 9 10.0.0.3 7");
    // The VRF now holds two translations, so this one is looked up by key instead of by position.
    int32_t key[5] = {9, 9, (int32_t)a4("10.0.0.2"), (int32_t)a4("10.0.0.3"), 1};
    n = table_get<nat4_entry>(&vrf4(9)->nattrns, key);
    ASSERT_NE(n, nullptr);
    // The second address word goes from 0x0200 to 0x0100, and -0x0100 folds to 0xffff - 0x0100 =
    // 0xfeff.
    EXPECT_EQ(n->ipSumDelta, 0xfeff);
    // ICMP over IPv4 has no pseudo header, so the addresses stay out: 0x0700 - 0x0900 = -0x0200,
    // which folds to 0xfdff.
    EXPECT_EQ(n->l4SumDelta, 0xfdff) << "ICMP: only the identifier, 9 -> 7";
    th_cmd("nattrns6 add 9 58 2001:db8::1 5 2001:db8::2 5 2001:db8::3 5 2001:db8::2 6");
    nat6_entry *m = static_cast<nat6_entry *>(table_at(&vrf6(9)->nattrns, 0));
    // The last address word goes from 0x0100 to 0x0300. The identifier, 5 to 6, adds another
    // 0x0100 to the transport difference below.
    EXPECT_EQ(m->addrSumDelta, 0x0200);
    EXPECT_EQ(m->l4SumDelta, 0x0300) << "ICMPv6: addresses and identifier";
    // Two ports, four words for each address, and the protocol.
    EXPECT_EQ(vrf6(9)->nattrns.keyWords, 11);
}
