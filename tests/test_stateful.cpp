// Stateful inspection: sessions the controller installs let a flow skip
// the port's ingress filter and its replies skip the egress filter.
#include "policy_frames.h"

using namespace pol;

namespace {

// Builds the key from a zeroed entry, so only the five fields set here can tell sessions apart.
// The result points at the stored session, so callers read its live counters, and it is null when
// nothing matches. The port must already have a record, because port_rec gives null for a port
// without one.
insp4_entry *session4(int port, int proto, const char *src, int sp, const char *dst, int dp) {
    insp4_entry k{};
    k.srcPort = sp;
    k.dstPort = dp;
    k.srcAddr = a4(src);
    k.dstAddr = a4(dst);
    k.proto = proto;
    return table_get<insp4_entry>(&port_rec(port)->insp4, &k);
}

// Port 1 faces the clients (10.0.0.0/24 behind next hop 200); its filters
// deny everything, in and out.
class Inspect : public PolicyNet {
protected:
    // The base set-up has to run first, as the commands add to the network it builds. The session
    // is written as seen entering port 1, client as source.
    void SetUp() override {
        PolicyNet::SetUp();
        th_cmd("inacl4 add 1 10 deny 0 0");
        th_cmd("outacl4 add 1 10 deny 0 0");
        th_cmd("inspect4 add 1 6 10.0.0.1 1000 192.168.1.1 80");
    }
};

}  // namespace

TEST_F(Inspect, SessionPassesItsFlowInAndItsRepliesOut) {
    bytes req = ip4("10.0.0.1", "192.168.1.1", 6, tcp_hdr(1000, 80));
    bytes rep = ip4("192.168.1.1", "10.0.0.1", 6, tcp_hdr(80, 1000));
    th_rx(1, in4(req));
    th_rx(2, in4(rep));
    ASSERT_EQ(th.sent.size(), 2u);
    EXPECT_EQ(th.sent[0].port, 2);
    EXPECT_EQ(th.sent[0].data, fwd4(req));
    EXPECT_EQ(th.sent[1].port, 1);
    EXPECT_EQ(th.sent[1].data, back4(rep));
    insp4_entry *s = session4(1, 6, "10.0.0.1", 1000, "192.168.1.1", 80);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->inPackets, 1);
    // Bytes are counted over the IP packet alone, without the link header that in4 puts around it.
    EXPECT_EQ(s->inBytes, (int64_t)req.size());
    EXPECT_EQ(s->outPackets, 1);
    EXPECT_EQ(s->outBytes, (int64_t)rep.size());
    // Zero hits on both deny rules show that the filters were skipped, not consulted and
    // overruled.
    EXPECT_EQ(rule<acl4_entry>(port_rec(1)->inacl4, 10)->packets, 0);
    EXPECT_EQ(rule<acl4_entry>(port_rec(1)->outacl4, 10)->packets, 0);
}

// Each of the first three packets differs from the session in a single field, so a match that
// ignored that field would let its packet out of port 2.
TEST_F(Inspect, OtherFlowsAndTheWrongDirectionMeetTheFilters) {
    const bytes cases[] = {
        ip4("10.0.0.1", "192.168.1.1", 6, tcp_hdr(1001, 80)),       // other source port
        ip4("10.0.0.1", "192.168.1.1", 17, udp_hdr(1000, 80, {})),  // other protocol
        ip4("10.0.0.2", "192.168.1.1", 6, tcp_hdr(1000, 80)),       // other source
    };
    for (const bytes &p : cases) th_rx(1, in4(p));
    // The reply direction arriving on port 1 is not the session's flow.
    th_rx(1, in4(ip4("192.168.1.1", "10.0.0.1", 6, tcp_hdr(80, 1000))));
    EXPECT_EQ(th_sent(3).size(), 4u);
    // Four frames in total and four on port 3 mean that none was also forwarded.
    EXPECT_EQ(th.sent.size(), 4u);
    EXPECT_EQ(session4(1, 6, "10.0.0.1", 1000, "192.168.1.1", 80)->inPackets, 0);
    EXPECT_EQ(rule<acl4_entry>(port_rec(1)->inacl4, 10)->packets, 4);
}

// The same packet is sent on both sides of the delete: it leaves on port 2 first, then on port 3
// once the deny rule applies again.
TEST_F(Inspect, DeletedSessionSendsTheFlowThroughTheFilterAgain) {
    bytes req = ip4("10.0.0.1", "192.168.1.1", 6, tcp_hdr(1000, 80));
    th_rx(1, in4(req));
    th_cmd("inspect4 del 1 6 10.0.0.1 1000 192.168.1.1 80");
    th_rx(1, in4(req));
    ASSERT_EQ(th.sent.size(), 2u);
    EXPECT_EQ(th.sent[0].port, 2);
    EXPECT_EQ(th.sent[1].port, 3);
    EXPECT_EQ(port_rec(1)->insp4.count, 0);
}

// Addresses, protocol and ports are those of the session, so being a fragment is all that keeps
// this packet from matching.
TEST_F(Inspect, FragmentsOfTheFlowAreNotBypassed) {
    bytes req = frag4(ip4("10.0.0.1", "192.168.1.1", 6, tcp_hdr(1000, 80)));
    th_rx(1, in4(req));
    EXPECT_EQ(th_sent(3).size(), 1u);
    EXPECT_EQ(session4(1, 6, "10.0.0.1", 1000, "192.168.1.1", 80)->inPackets, 0);
}

// The identifier 77 fills both port fields of the key, so swapping the endpoints for the reply
// leaves it unchanged.
TEST_F(Inspect, IcmpEchoSessionKeyedByIdentifierBothWays) {
    th_cmd("inspect4 add 1 1 10.0.0.1 77 192.168.1.1 77");
    bytes req = ip4("10.0.0.1", "192.168.1.1", 1, icmp_echo(8, 77, 1));
    bytes rep = ip4("192.168.1.1", "10.0.0.1", 1, icmp_echo(0, 77, 1));
    bytes other = ip4("10.0.0.1", "192.168.1.1", 1, icmp_echo(8, 78, 1));
    th_rx(1, in4(req));
    th_rx(2, in4(rep));
    th_rx(1, in4(other));
    ASSERT_EQ(th.sent.size(), 3u);
    EXPECT_EQ(th.sent[0].data, fwd4(req));
    EXPECT_EQ(th.sent[1].data, back4(rep));
    EXPECT_EQ(th.sent[2].port, 3);
    insp4_entry *s = session4(1, 1, "10.0.0.1", 77, "192.168.1.1", 77);
    EXPECT_EQ(s->inPackets, 1);
    EXPECT_EQ(s->outPackets, 1);
}

TEST_F(Inspect, SessionWithoutFiltersOnlyExists) {
    th_cmd("inspect4 add 2 17 192.168.1.1 53 10.0.0.1 1000");
    bytes p = ip4("192.168.1.1", "10.0.0.1", 17, udp_hdr(53, 1000, {}));
    th_rx(2, in4(p));
    // Port 2 has no filter: nothing is looked up there; port 1's egress
    // filter has no session for this flow's reply direction.
    EXPECT_EQ(th_sent(3).size(), 1u);
    // The packet fits this session exactly, so a count of zero proves that the lookup happens only
    // where a filter is set.
    EXPECT_EQ(session4(2, 17, "192.168.1.1", 53, "10.0.0.1", 1000)->inPackets, 0);
}

TEST(InspectCommands, Ipv6SessionsAndDeleteOfAbsentPort) {
    th_setup(4, 3);
    th_cmd("inspect6 del 2 6 2001:db9::1 1000 2001:db8::7 80");
    EXPECT_EQ(port_rec(2), nullptr) << "a delete creates nothing";
    th_cmd("inspect6 add 2 6 2001:db9::1 1000 2001:db8::7 80");
    // The reference is kept across the second add below and must then show the new count.
    table_head &t = port_rec(2)->insp6;
    ASSERT_EQ(t.count, 1);
    // One word for each port, four for each address and one for the protocol: 1 + 1 + 4 + 4 + 1 =
    // 11.
    EXPECT_EQ(t.keyWords, 11);
    insp6_entry *s = static_cast<insp6_entry *>(table_at(&t, 0));
    EXPECT_EQ(s->srcPort, 1000);
    EXPECT_EQ(s->dstPort, 80);
    EXPECT_EQ(s->srcAddr[0], 0x20010db9u);
    EXPECT_EQ(s->srcAddr[3], 1u);
    EXPECT_EQ(s->dstAddr[3], 7u);
    EXPECT_EQ(s->proto, 6);
    // Bad addresses read as 0.
    th_cmd("inspect6 add 2 6 10.0.0.1 1000 junk 80");
    EXPECT_EQ(t.count, 2);
    // Fetched again because the entry with zero addresses now occupies slot 0, ahead of the first
    // session.
    s = static_cast<insp6_entry *>(table_at(&t, 0));
    EXPECT_EQ(s->srcAddr[0] | s->srcAddr[3] | s->dstAddr[0] | s->dstAddr[3], 0u);
}

TEST_F(PolicyNet, Ipv6SessionBypassesBothFilters) {
    th_cmd("inacl6 add 1 10 deny 0 0");
    th_cmd("outacl6 add 1 10 deny 0 0");
    th_cmd("inspect6 add 1 17 2001:db9::1 1000 2001:db8::7 53");
    bytes req = ip6("2001:db9::1", "2001:db8::7", 17, udp_hdr(1000, 53, hx("aa")));
    bytes rep = ip6("2001:db8::7", "2001:db9::1", 17, udp_hdr(53, 1000, hx("bb")));
    // Only the source address differs, ::2 instead of ::1, so this packet meets the deny rule and
    // leaves on port 3.
    bytes miss = ip6("2001:db9::2", "2001:db8::7", 17, udp_hdr(1000, 53, hx("aa")));
    th_rx(1, in6(req));
    th_rx(2, in6(rep));
    th_rx(1, in6(miss));
    ASSERT_EQ(th.sent.size(), 3u);
    EXPECT_EQ(th.sent[0].data, fwd6(req));
    EXPECT_EQ(th.sent[1].port, 1);
    EXPECT_EQ(th.sent[2].port, 3);
    // Port 1 has a single IPv6 session, so slot 0 must be it.
    insp6_entry *s = static_cast<insp6_entry *>(table_at(&port_rec(1)->insp6, 0));
    EXPECT_EQ(s->inPackets, 1);
    EXPECT_EQ(s->inBytes, (int64_t)req.size());
    EXPECT_EQ(s->outPackets, 1);
    EXPECT_EQ(s->outBytes, (int64_t)rep.size());
}
