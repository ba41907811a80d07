// QoS classification: permit rules of a port's classifier lists charge
// routed packets to a meter, on the way in and on the way out.
#include "policy_frames.h"

using namespace pol;

namespace {

class Qos : public PolicyNet {
protected:
    bytes udp() { return ip4("10.0.0.1", "192.168.1.1", 17, udp_hdr(1000, 53, bytes(100, 1))); }
};

}  // namespace

TEST_F(Qos, DenyRuleCountsWithoutPolicing) {
    th_cmd("inqos4 add 1 7 10 deny 17 255");
    bytes u = udp();
    th_rx(1, in4(u));
    ASSERT_EQ(th_sent(2).size(), 1u);
    EXPECT_EQ(th_sent(2)[0], fwd4(u));
    acl4_entry *r = rule<acl4_entry>(port_rec(1)->inqos4, 10);
    EXPECT_EQ(r->actTarget, 7);
    EXPECT_EQ(r->packets, 1);
    EXPECT_EQ(r->bytes, (int64_t)u.size());
}

TEST_F(Qos, PermitNamingAMissingMeterDrops) {
    th_cmd("inqos4 add 1 7 10 permit 17 255");
    th_rx(1, in4(udp()));
    EXPECT_TRUE(th.sent.empty());
    EXPECT_EQ(drops(), 1);
    // Unmatched traffic passes unpoliced.
    th_rx(1, in4(ip4("10.0.0.1", "192.168.1.1", 6, tcp_hdr(1, 2))));
    EXPECT_EQ(th_sent(2).size(), 1u);
    // A list whose rules were all deleted polices nothing.
    th_cmd("inqos4 del 1 7 10");
    th_rx(1, in4(udp()));
    EXPECT_EQ(th_sent(2).size(), 2u);
}

// Ingress charges the IP packet, egress the frame from its ethertype on.
TEST_F(Qos, MetersAreChargedWithTheirByteCounts) {
    th_cmd("inqos add 3 1000 10");
    th_cmd("outqos add 4 1000 10");
    th_cmd("inqos4 add 1 3 10 permit 0 0");
    th_cmd("outqos4 add 2 4 10 permit 0 0");
    refill();
    bytes u = udp();
    th_rx(1, in4(u));
    ASSERT_EQ(th_sent(2).size(), 1u);
    EXPECT_EQ(th_sent(2)[0], fwd4(u));
    EXPECT_EQ(policer(0, 1, 3)->available, 10000 - (int64_t)u.size());
    EXPECT_EQ(policer(0, 2, 4)->available, 10000 - (int64_t)u.size() - 2);
    EXPECT_EQ(rule<acl4_entry>(port_rec(2)->outqos4, 10)->bytes, (int64_t)u.size() + 2);
    // An exhausted egress meter drops, counted on the receiving port.
    policer(0, 2, 4)->available = 0;
    th_rx(1, in4(u));
    EXPECT_EQ(th_sent(2).size(), 1u);
    EXPECT_EQ(drops(), 1);
}

TEST_F(Qos, FragmentsArePuntedWhileTheBudgetLasts) {
    th_cmd("inqos4 add 1 7 10 deny 0 0");
    bytes f = frag4(udp());
    th_rx(1, in4(f));
    ASSERT_EQ(th_sent(3).size(), 1u);
    EXPECT_EQ(th_sent(3)[0], punted(1, in4(f)));
    punts = -1;
    th_rx(1, in4(f));
    EXPECT_EQ(drops(), 1);
    EXPECT_EQ(rule<acl4_entry>(port_rec(1)->inqos4, 10)->packets, 0);
    // On the way out as well, after the TTL step.
    punts = 10;
    th_cmd("outqos4 add 1 7 10 deny 0 0");
    bytes back = frag4(ip4("192.168.1.1", "10.0.0.1", 17, udp_hdr(1, 2, {})));
    th_rx(2, in4(back));
    ASSERT_EQ(th_sent(3).size(), 2u);
    EXPECT_EQ(th_sent(3)[1], punted(2, in4(ttl4(back, 63))));
}

TEST_F(Qos, Ipv6ListsAndDeleteOfAnAbsentList) {
    th_cmd("inqos6 del 3 7 10");
    EXPECT_EQ(port_rec(3), nullptr);
    th_cmd("inqos add 7 100 100");
    th_cmd("inqos6 add 1 7 10 permit 17 255");
    bytes u = ip6("2001:db9::1", "2001:db8::7", 17, udp_hdr(1, 2, {}));
    th_rx(1, in6(u));
    EXPECT_EQ(drops(), 1) << "before the first refill";
    refill();
    th_rx(1, in6(u));
    ASSERT_EQ(th_sent(2).size(), 1u);
    EXPECT_EQ(policer(0, 1, 7)->available, 100 - (int64_t)u.size());
    EXPECT_EQ(port_rec(1)->inqos4.data, nullptr);
}
