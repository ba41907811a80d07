// Control-plane policing of traffic for the router's own addresses, and
// flowspec rate limits per VRF.
#include "policy_frames.h"

using namespace pol;

namespace {

// Both addresses are the router's own, in VRF 5, so packets sent to them take the local path that
// the copp4 and copp6 lists of that VRF filter.
class Copp : public PolicyNet {
protected:
    void SetUp() override {
        // The override hides the base's SetUp, so it is called explicitly, and first, because the
        // commands below add to the network it builds.
        PolicyNet::SetUp();
        th_cmd("myaddr4 add 10.4.0.1 32 0 5");
        th_cmd("myaddr6 add 2001:db8:ff::1 128 0 5");
    }
    bytes tcp() { return ip4("10.0.0.1", "10.4.0.1", 6, tcp_hdr(1000, 179)); }
    bytes udp() { return ip4("10.0.0.1", "10.4.0.1", 17, udp_hdr(1000, 53, hx("01"))); }
    // Local traffic reaches the controller with the TTL it arrived with.
    bytes to_cpu(const bytes &ip) { return punted(1, in4(ip)); }
};

}  // namespace

TEST_F(Copp, WithoutAListEverythingLocalIsPuntedRegardlessOfBudget) {
    // A budget already used up: both packets must still arrive, and the value must stay -1, so
    // this path neither checks nor charges it.
    punts = -1;
    th_rx(1, in4(tcp()));
    th_rx(1, in4(udp()));
    ASSERT_EQ(th_sent(3).size(), 2u);
    EXPECT_EQ(th_sent(3)[0], to_cpu(tcp()));
    EXPECT_EQ(punts, -1);
}

TEST_F(Copp, OnlyPermitRulesReachTheController) {
    // Protocol and mask follow the action: 6 with mask 255 selects TCP only, while 0 0 selects
    // every protocol.
    th_cmd("copp4 add 5 10 permit 6 255");
    th_cmd("copp4 add 5 20 punt 1 255");
    punts = -1;
    bytes icmp = ip4("10.0.0.1", "10.4.0.1", 1, icmp_echo(8, 1, 1));
    th_rx(1, in4(tcp()));
    th_rx(1, in4(udp()));
    th_rx(1, in4(icmp));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].data, to_cpu(tcp()));
    EXPECT_EQ(drops(), 2) << "no match and the punt rule both drop";
    acl4_entry *r10 = rule<acl4_entry>(vrf4(5)->coppacl, 10);
    EXPECT_EQ(r10->packets, 1);
    // Rule bytes count the IP packet without its Ethernet header.
    EXPECT_EQ(r10->bytes, (int64_t)tcp().size());
    EXPECT_EQ(rule<acl4_entry>(vrf4(5)->coppacl, 20)->packets, 1);
}

TEST_F(Copp, EmptiedListDropsAllButFragmentsUnderBudget) {
    th_cmd("copp4 add 5 10 permit 0 0");
    // Deleting the last rule leaves an empty list, which drops, unlike having no list at all,
    // which lets everything through.
    th_cmd("copp4 del 5 10");
    th_rx(1, in4(tcp()));
    EXPECT_EQ(drops(), 1);
    bytes f = frag4(udp());
    th_rx(1, in4(f));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].data, to_cpu(f));
    // The same fragment that just passed is now dropped, so it is the budget that decides for
    // fragments.
    punts = -1;
    th_rx(1, in4(f));
    EXPECT_EQ(drops(), 2);
}

TEST_F(Copp, Ipv6ListOfItsOwn) {
    bytes u = ip6("2001:db9::1", "2001:db8:ff::1", 17, udp_hdr(1, 2, {}));
    bytes t = ip6("2001:db9::1", "2001:db8:ff::1", 6, tcp_hdr(1, 2));
    th_cmd("copp4 add 5 10 deny 0 0");
    th_rx(1, in6(t));
    EXPECT_EQ(th_sent(3).size(), 1u) << "the IPv4 list does not apply";
    th_cmd("copp6 add 5 10 permit 17 255");
    th_rx(1, in6(u));
    th_rx(1, in6(t));
    ASSERT_EQ(th_sent(3).size(), 2u);
    // Index 1, because the TCP packet sent before the IPv6 list existed is still at index 0.
    EXPECT_EQ(th_sent(3)[1], punted(1, in6(u)));
    EXPECT_EQ(drops(), 1);
}

// Uses th_setup alone, so VRF 5 does not exist beforehand. The suite has its own name because
// gtest does not allow TEST and TEST_F in one suite.
TEST(CoppCommands, DeleteCreatesNothing) {
    th_setup();
    th_cmd("copp4 del 5 10 permit");
    EXPECT_EQ(vrf4(5), nullptr);
    th_cmd("copp6 add 5 10 permit");
    ASSERT_NE(vrf6(5), nullptr);
    EXPECT_EQ(vrf6(5)->coppacl.count, 1);
    EXPECT_EQ(vrf6(5)->coppacl.capacity, 1);
}

// ---------------------------------------------------------------- flowspec

namespace {

class Flowspec : public PolicyNet {
protected:
    // 1000 IP bytes each: ten fit in one tick of 10000.
    bytes big() { return ip4("10.0.0.1", "192.168.1.1", 17, udp_hdr(1000, 53, bytes(972, 0x55))); }
};

}  // namespace

TEST_F(Flowspec, ThousandBytesPerTenMsIsTenThousandPerTick) {
    // 1000 bytes per 10 ms is 10000 per 100 ms tick. The last number before the action is the
    // rule's sequence, which is also the policer's meter.
    th_cmd("flowspec4 add 5 0 1000 10 10 permit 17 255");
    policer_entry *p = policer(5, 3, 10);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->rate, 10000);
    bytes b = big();
    ASSERT_EQ(b.size(), 1000u);
    th_rx(1, in4(b));
    EXPECT_TRUE(th.sent.empty()) << "nothing until the first refill";
    EXPECT_EQ(drops(), 1);
    refill();
    // Ten packets use up the 10000 bytes and the eleventh is dropped, the second drop in all.
    for (int i = 0; i < 11; i++) th_rx(1, in4(b));
    EXPECT_EQ(th_sent(2).size(), 10u);
    EXPECT_EQ(th_sent(2)[0], fwd4(b));
    EXPECT_EQ(drops(), 2);
    EXPECT_EQ(p->available, 0);
    acl4_entry *r = rule<acl4_entry>(vrf4(5)->flowspec, 10);
    // Dropped packets count as well: one before the refill plus eleven after it.
    EXPECT_EQ(r->packets, 12);
    EXPECT_EQ(r->bytes, 12000);
    // Traffic the rule does not select is not policed.
    th_rx(1, in4(ip4("10.0.0.1", "192.168.1.1", 6, tcp_hdr(1, 2))));
    EXPECT_EQ(th_sent(2).size(), 11u);
}

TEST_F(Flowspec, NonPermitRuleCountsWithoutPolicing) {
    // The allowance is zero, so forwarding shows that a deny rule never consults a policer.
    th_cmd("flowspec4 add 5 0 0 10 10 deny 17 255");
    th_rx(1, in4(big()));
    EXPECT_EQ(th_sent(2).size(), 1u);
    EXPECT_EQ(rule<acl4_entry>(vrf4(5)->flowspec, 10)->packets, 1);
}

TEST_F(Flowspec, FlowspecDisabledPortNeitherCountsNorPolices) {
    th_cmd("flowspec4 add 5 0 0 10 10 permit 0 0");
    th_cmd("flowdis4 add 1 1");
    th_rx(1, in4(big()));
    EXPECT_EQ(th_sent(2).size(), 1u);
    EXPECT_EQ(rule<acl4_entry>(vrf4(5)->flowspec, 10)->packets, 0);
    // Port 2 still gets the VRF's rules: its zero allowance drops.
    th_rx(2, in4(ip4("192.168.1.1", "10.0.0.1", 17, udp_hdr(1, 2, {}))));
    EXPECT_EQ(drops(2), 1);
}

TEST_F(Flowspec, RuleAndPolicerComeAndGoTogether) {
    th_cmd("flowspec6 add 5 0 500 100 7 permit 17 255");
    // Direction 4 is the IPv6 flowspec policer and 3 the IPv4 one, so the same VRF and meter can
    // exist in both.
    ASSERT_NE(policer(5, 4, 7), nullptr);
    EXPECT_EQ(policer(5, 4, 7)->rate, 500);
    EXPECT_EQ(policer(5, 3, 7), nullptr);
    bytes u = ip6("2001:db9::1", "2001:db8::7", 17, udp_hdr(1, 2, hx("00")));
    refill();
    th_rx(1, in6(u));
    EXPECT_EQ(th_sent(2).size(), 1u);
    // Only IP bytes are charged: 40 + 8 + 1 = 49 leaves 451 of 500.
    EXPECT_EQ(policer(5, 4, 7)->available, 500 - (int64_t)u.size());
    th_cmd("flowspec6 del 5 0 500 100 7 permit");
    EXPECT_EQ(policer(5, 4, 7), nullptr);
    EXPECT_EQ(vrf6(5)->flowspec.count, 0);
    th_rx(1, in6(u));
    EXPECT_EQ(th_sent(2).size(), 2u);
    // A delete for a VRF that does not exist still removes the policer.
    policer_entry orphan{};
    // Direction 3 and meter 3 match the delete below, which must not create VRF 9 either.
    orphan.vrf = 9, orphan.dir = 3, orphan.meter = 3;
    table_add(&policer_table, &orphan);
    th_cmd("flowspec4 del 9 0 1 1 3 permit");
    EXPECT_EQ(vrf4(9), nullptr);
    EXPECT_EQ(policer(9, 3, 3), nullptr);
}
