// Policy-based routing: the VRF's list keeps the normal lookup, moves it to
// another VRF, or sends the packet to a next hop, optionally labelled.
#include "pipeline/steps.h"
#include "policy_frames.h"

using namespace pol;

namespace {

bytes udp_pkt(const char *dst = "192.168.1.1") { return ip4("10.0.0.1", dst, 17, udp_hdr(1000, 53, hx("0102"))); }

// One MPLS label entry: 20 bits of label, three zero bits, the bottom-of-stack bit set, then the
// TTL. Label 777 (0x309) with TTL 63 gives 00 30 91 3f.
bytes label(int l, int ttl) { return {uint8_t(l >> 12), uint8_t(l >> 4), uint8_t(((l & 15) << 4) | 1), uint8_t(ttl)}; }

}  // namespace

class Pbr : public PolicyNet {};

// UDP hits rule 10 and TCP hits rule 20. Both leave as ordinary routed packets, so a deny here
// means no policy action rather than a drop.
TEST_F(Pbr, NormalModeAndNonPermitRulesRouteNormally) {
    th_cmd("pbr4norm add 5 0 0 10 permit 17 255");
    th_cmd("pbr4norm add 5 0 0 20 deny 6 255");
    bytes u = udp_pkt(), t = ip4("10.0.0.1", "192.168.1.1", 6, tcp_hdr(1, 2));
    th_rx(1, in4(u));
    th_rx(1, in4(t));
    ASSERT_EQ(th.sent.size(), 2u);
    EXPECT_EQ(th.sent[0].data, fwd4(u));
    EXPECT_EQ(th.sent[1].data, fwd4(t));
    // Rules count the IP packet without its Ethernet header, hence u.size() and not the frame's
    // length.
    EXPECT_EQ(rule<acl4_entry>(vrf4(5)->pbracl, 10)->bytes, (int64_t)u.size());
    EXPECT_EQ(rule<acl4_entry>(vrf4(5)->pbracl, 20)->packets, 1);
    EXPECT_EQ(vrf4(5)->packets, 2);
}

// The same packet is sent twice through one rule. It drops while VRF 6 is absent and is routed
// there once the commands below have set it up.
TEST_F(Pbr, OtherVrfDropsUntilItExistsThenDecides) {
    th_cmd("pbr4vrf add 5 6 0 10 permit 0 0");
    bytes u = udp_pkt();
    th_rx(1, in4(u));
    EXPECT_TRUE(th.sent.empty());
    EXPECT_EQ(drops(), 1);
    th_cmd("neigh4 add 300 10.8.0.1 00:00:00:00:00:04 6 00:00:00:00:00:01 2");
    th_cmd("route4 add 192.168.0.0 16 300 0 6");
    th_rx(1, in4(u));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].data, eth("000000000004", kOurMac, 0x0800, ttl4(u, 63)));
    EXPECT_EQ(vrf4(6)->packets, 1);
    // The lookup counter moves with the packet: VRF 5 counts nothing, yet its rule counts both
    // packets, including the dropped one.
    EXPECT_EQ(vrf4(5)->packets, 0);
    EXPECT_EQ(rule<acl4_entry>(vrf4(5)->pbracl, 10)->packets, 2);
}

TEST_F(Pbr, NextHopModeRunsTheEgressSteps) {
    th_cmd("pbr4hop add 5 0 200 10 permit 17 255");
    bytes u = udp_pkt();
    th_rx(1, in4(u));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 1);
    EXPECT_EQ(th.sent[0].data, back4(u));
    // The next hop's port filters the packet as it would for a route.
    th_cmd("outacl4 add 1 10 deny 0 0");
    th_rx(1, in4(u));
    // The filtered packet is punted to port 3 and not counted as a drop, so the single drop
    // expected below belongs to the missing next hop alone.
    EXPECT_EQ(th_sent(3).size(), 1u);
    // A next hop that does not exist drops.
    th_cmd("pbr4hop add 5 0 999 10 permit 17 255");
    // The second add reused sequence 10 and so replaced the rule, which now points at 999.
    th_rx(1, in4(u));
    EXPECT_EQ(drops(), 1);
}

TEST_F(Pbr, LabelModePushesOneLabelWithTheNewTtl) {
    th_cmd("pbr4lab add 5 0 100 777 10 permit 0 0");
    // The egress filter of the next hop's port is not applied to it.
    th_cmd("outacl4 add 2 10 deny 0 0");
    bytes u = udp_pkt();
    th_rx(1, in4(u));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 2);
    // The label takes the IP TTL after the decrement, so both read 63.
    EXPECT_EQ(tohex(th.sent[0].data), tohex(eth(kNbrMac, kOurMac, 0x8847, cat(label(777, 63), ttl4(u, 63)))));
    th_cmd("mplsttl4 add 1 0");
    th_rx(1, in4(u));
    ASSERT_EQ(th.sent.size(), 2u);
    // With this setting the label starts at 255 while the IP header inside still carries the
    // decremented 63.
    EXPECT_EQ(tohex(th.sent[1].data), tohex(eth(kNbrMac, kOurMac, 0x8847, cat(label(777, 255), ttl4(u, 63)))));
    th_cmd("pbr4lab add 5 0 999 777 10 permit 0 0");
    th_rx(1, in4(u));
    EXPECT_EQ(drops(), 1) << "no such next hop";
}

// Hop limit 9 is lowered to 8 before the push, so 8 appears in both the label and the IPv6 header.
// Label 4095 fills the low 12 bits, giving 00 ff f1 08.
TEST_F(Pbr, Ipv6LabelModeUsesTheHopLimit) {
    th_cmd("pbr6lab add 5 0 101 4095 10 permit 17 255");
    bytes u = ip6("2001:db9::1", "2001:db8::7", 17, udp_hdr(1, 2, {}), 9);
    th_rx(1, in6(u));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].data, eth(kNbrMac, kOurMac, 0x8847, cat(label(4095, 8), hlim6(u, 8))));
}

TEST_F(Pbr, FragmentsArePuntedUnderBudgetWhateverTheRules) {
    // The rule matches TCP only and the fragment is UDP, so without the punt it would simply be
    // routed.
    th_cmd("pbr4norm add 5 0 0 10 permit 6 255");
    bytes f = frag4(udp_pkt());
    th_rx(1, in4(f));
    ASSERT_EQ(th_sent(3).size(), 1u);
    // The punted copy already has its TTL lowered to 63.
    EXPECT_EQ(th_sent(3)[0], punted(1, in4(ttl4(f, 63))));
    // A negative budget turns the same punt into a counted drop.
    punts = -1;
    th_rx(1, in4(f));
    EXPECT_EQ(drops(), 1);
    EXPECT_EQ(rule<acl4_entry>(vrf4(5)->pbracl, 10)->packets, 0);
}

TEST_F(Pbr, UnknownModeDrops) {
    th_cmd("pbr4norm add 5 0 0 10 permit 0 0");
    // The pbr commands store modes 1 to 4, so an unknown mode has to be written into the rule
    // directly.
    rule<acl4_entry>(vrf4(5)->pbracl, 10)->actMode = 9;
    th_rx(1, in4(udp_pkt()));
    EXPECT_TRUE(th.sent.empty());
    EXPECT_EQ(drops(), 1);
    // The step's answer for the other modes, seen directly.
    rule<acl4_entry>(vrf4(5)->pbracl, 10)->actMode = 3;
    stepPkt4 s = place4(udp_pkt());
    // Starting from a zeroed result shows that the step itself filled in mode 3. It only reports
    // the decision and lets processing continue.
    pbrResult r{};
    EXPECT_EQ(pbr_step4(th_ctx(), &s.ps, vrf4(5), &s.ip, &r), PKT_CONT);
    EXPECT_EQ(r.mode, 3);
}

TEST(PbrCommands, ParametersAndTheRulesFirstToken) {
    th_setup();
    th_cmd("pbr4norm add 7 1 2 11 permit");
    th_cmd("pbr4vrf add 7 8 2 12 permit");
    th_cmd("pbr4hop add 7 8 9 13 permit");
    th_cmd("pbr4lab add 7 8 9 10 14 permit");
    th_cmd("pbr6lab add 7 8 9 10 15 deny");
    // Parameters that a mode does not use are stored as 0: the 1 and 2 given to pbr4norm vanish,
    // and so does the 2 after the VRF in pbr4vrf.
    struct {
        int seq, mode, vrf, target, label;
    } want[] = {{11, 1, 0, 0, 0}, {12, 2, 8, 0, 0}, {13, 3, 8, 9, 0}, {14, 4, 8, 9, 10}};
    for (auto &w : want) {
        acl4_entry *r = rule<acl4_entry>(vrf4(7)->pbracl, w.seq);
        ASSERT_NE(r, nullptr) << w.seq;
        EXPECT_EQ(r->act, 0);
        EXPECT_EQ(r->actMode, w.mode) << w.seq;
        EXPECT_EQ(r->actVrf, w.vrf) << w.seq;
        EXPECT_EQ(r->actTarget, w.target) << w.seq;
        EXPECT_EQ(r->actLabel, w.label) << w.seq;
    }
    acl6_entry *r6 = rule<acl6_entry>(vrf6(7)->pbracl, 15);
    ASSERT_NE(r6, nullptr);
    EXPECT_EQ(r6->act, 1);
    EXPECT_EQ(r6->actLabel, 10);
    th_cmd("pbr4lab del 7 8 9 10 14");
    EXPECT_EQ(rule<acl4_entry>(vrf4(7)->pbracl, 14), nullptr);
    // Four IPv4 rules less the deleted one. The IPv6 rule sits in its own list and does not count
    // here.
    EXPECT_EQ(vrf4(7)->pbracl.count, 3);
}
