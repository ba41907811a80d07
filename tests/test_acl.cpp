// Access lists: the matcher, the rule parser, the exported walks, the port
// filter commands and the three filter steps (routed in, routed out,
// bridged).
#include <functional>

#include "pipeline/steps.h"
#include "policy_frames.h"

using namespace pol;

namespace {

// The default addresses lie on the fixture's routes: received on port 1, the packet leaves through
// next hop 100 on port 2. It is 40 bytes long, a 20-byte IP header and a 20-byte TCP header.
bytes tcp_pkt(const char *src = "10.0.0.1", const char *dst = "192.168.1.1", int sp = 1000, int dp = 80) {
    return ip4(src, dst, 6, tcp_hdr(sp, dp));
}

// Same path as tcp_pkt but 30 bytes long, so byte counters tell the two apart.
bytes udp_pkt(const char *src = "10.0.0.1", const char *dst = "192.168.1.1", int sp = 1000, int dp = 53) {
    return ip4(src, dst, 17, udp_hdr(sp, dp, hx("0102")));
}

// A packet key sets values only and leaves the masks 0. Each value is non-zero and differs from
// the others, so a matcher that compares the wrong pair of fields gives itself away.
acl4_entry key4() {
    acl4_entry k{};
    k.srcAddr = a4("10.1.2.3");
    k.dstAddr = a4("192.168.7.9");
    k.proto = 6;
    k.srcPort = 1234;
    k.dstPort = 80;
    k.tos = 0x2e;
    k.flow = 0x4321;
    k.sgt = 77;
    return k;
}

}  // namespace

// ---------------------------------------------------------------- matcher

TEST(AclMatcher, AllZeroRuleMatchesEveryKey) {
    // The matcher returns 0 for a match. Under a zero mask the key part becomes 0, which equals
    // the rule's zero value, so a rule with nothing set accepts everything.
    acl4_entry zero{};
    acl4_entry k = key4();
    EXPECT_EQ(acl4_matcher(&k, &zero), 0);
    acl4_entry empty{};
    EXPECT_EQ(acl4_matcher(&empty, &zero), 0);
    acl6_entry zero6{}, k6{};
    // Every address word is non-zero, so the match must come from the masks and not from equal
    // values.
    for (int i = 0; i < 4; i++) k6.srcAddr[i] = k6.dstAddr[i] = 0xdeadbeef + i;
    k6.proto = 58;
    EXPECT_EQ(acl6_matcher(&k6, &zero6), 0);
}

// Each field pair on its own: the exact value under a full mask matches,
// the value one bit off does not, and a value bit outside the mask never
// matches, not even the key's own value.
TEST(AclMatcher, EachFieldMatchesUnderItsMaskOnly) {
    struct fieldCase {
        const char *name;
        std::function<void(acl4_entry &, uint32_t v, uint32_t m)> set;
        uint32_t keyValue;
    };
    acl4_entry k = key4();
    const fieldCase cases[] = {
        {"proto", [](acl4_entry &r, uint32_t v, uint32_t m) { r.proto = v, r.protoMask = m; }, 6},
        {"srcPort", [](acl4_entry &r, uint32_t v, uint32_t m) { r.srcPort = v, r.srcPortMask = m; }, 1234},
        {"dstPort", [](acl4_entry &r, uint32_t v, uint32_t m) { r.dstPort = v, r.dstPortMask = m; }, 80},
        {"tos", [](acl4_entry &r, uint32_t v, uint32_t m) { r.tos = v, r.tosMask = m; }, 0x2e},
        {"flow", [](acl4_entry &r, uint32_t v, uint32_t m) { r.flow = v, r.flowMask = m; }, 0x4321},
        {"sgt", [](acl4_entry &r, uint32_t v, uint32_t m) { r.sgt = v, r.sgtMask = m; }, 77},
        {"srcAddr", [](acl4_entry &r, uint32_t v, uint32_t m) { r.srcAddr = v, r.srcMask = m; }, k.srcAddr},
        {"dstAddr", [](acl4_entry &r, uint32_t v, uint32_t m) { r.dstAddr = v, r.dstMask = m; }, k.dstAddr},
    };
    for (const fieldCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rule per case leaves the other masks 0, so only the field under test can decide.
        acl4_entry r{};
        c.set(r, c.keyValue, 0xffffffff);
        EXPECT_EQ(acl4_matcher(&k, &r), 0) << "exact value";
        c.set(r, c.keyValue ^ 1, 0xffffffff);
        EXPECT_EQ(acl4_matcher(&k, &r), 1) << "one bit off";
        // For srcPort 1234 (0x4d2) the rule holds 0x400 under mask 0xff00, and the low byte of the
        // key is ignored. For small values such as proto 6 the masked value is simply 0.
        c.set(r, c.keyValue & 0xff00, 0xff00);
        EXPECT_EQ(acl4_matcher(&k, &r), 0) << "masked part only";
        c.set(r, (c.keyValue & 0xff00) | 0x10000, 0xff00);
        EXPECT_EQ(acl4_matcher(&k, &r), 1) << "value bit outside the mask";
    }
}

TEST(AclMatcher, Ipv6ComparesEveryAddressWord) {
    acl6_entry k{};
    for (int i = 0; i < 4; i++) {
        k.srcAddr[i] = 0x20010db8 + i;
        k.dstAddr[i] = 0xfe800000 + i;
    }
    for (int w = 0; w < 4; w++) {
        for (int dst = 0; dst < 2; dst++) {
            // One word of one address is masked per round. A matcher that skipped that word would
            // still pass the first check but not the flipped one.
            acl6_entry r{};
            uint32_t *addr = dst ? r.dstAddr : r.srcAddr;
            uint32_t *mask = dst ? r.dstMask : r.srcMask;
            addr[w] = (dst ? k.dstAddr : k.srcAddr)[w];
            mask[w] = 0xffffffff;
            EXPECT_EQ(acl6_matcher(&k, &r), 0) << "word " << w << " dst " << dst;
            // The highest bit is flipped, and the result must be exactly 1, not a raw difference
            // of the words.
            addr[w] ^= 0x80000000;
            EXPECT_EQ(acl6_matcher(&k, &r), 1) << "word " << w << " dst " << dst;
        }
    }
}

// ---------------------------------------------------------------- parsing

TEST(AclParse, TokensLandInTheirFieldsInOrder) {
    th_setup();
    // Every value after the action is followed by its mask, in the order proto, source,
    // destination, source port, destination port, tos, flow, sgt. No number is used twice, so two
    // swapped tokens fail a check.
    th_cmd(
        "inacl4 add 1 10 permit 6 255 10.1.0.0 255.255.0.0 192.168.1.0 255.255.255.0 "
        "1000 65535 80 65534 46 252 4660 65280 9 15");
    acl4_entry *r = rule<acl4_entry>(port_rec(1)->inacl4, 10);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->act, 0);
    EXPECT_EQ(r->proto, 6);
    EXPECT_EQ(r->protoMask, 255);
    EXPECT_EQ(r->srcAddr, a4("10.1.0.0"));
    EXPECT_EQ(r->srcMask, a4("255.255.0.0"));
    EXPECT_EQ(r->dstAddr, a4("192.168.1.0"));
    EXPECT_EQ(r->dstMask, a4("255.255.255.0"));
    EXPECT_EQ(r->srcPort, 1000);
    EXPECT_EQ(r->srcPortMask, 65535);
    EXPECT_EQ(r->dstPort, 80);
    EXPECT_EQ(r->dstPortMask, 65534);
    EXPECT_EQ(r->tos, 46);
    EXPECT_EQ(r->tosMask, 252);
    // Stored as typed, not reduced by the mask: 4660 is 0x1234 and keeps its low byte under
    // 0xff00. By the matcher's rule such an entry can never match.
    EXPECT_EQ(r->flow, 4660);
    EXPECT_EQ(r->flowMask, 65280);
    EXPECT_EQ(r->sgt, 9);
    EXPECT_EQ(r->sgtMask, 15);
    // The OR is 0 only if all four are, so a rule added by command starts without action
    // parameters.
    EXPECT_EQ(r->actMode | r->actVrf | r->actTarget | r->actLabel, 0);

    th_cmd("inacl6 add 1 20 punt 17 255 2001:db8::1 ffff:ffff:ffff:: ::2 :: 0 0 0 0 0 0 0 0 0 0");
    acl6_entry *r6 = rule<acl6_entry>(port_rec(1)->inacl6, 20);
    ASSERT_NE(r6, nullptr);
    EXPECT_EQ(r6->act, 2);
    EXPECT_EQ(r6->srcAddr[0], 0x20010db8u);
    EXPECT_EQ(r6->srcAddr[3], 1u);
    EXPECT_EQ(r6->srcMask[0], 0xffffffffu);
    // The mask ffff:ffff:ffff:: covers 48 bits: the whole first word and the upper half of the
    // second.
    EXPECT_EQ(r6->srcMask[1], 0xffff0000u);
    EXPECT_EQ(r6->dstAddr[3], 2u);
}

// An address of the wrong family, or no address at all, is stored as 0
// even over a record that held something; counters and action parameters
// are left as the caller prepared them.
TEST(AclParse, UnparsableAddressIsZeroAndParametersAreKept) {
    // The parser gets the whole token array: the sequence number sits at index 2, the action at 3
    // and the source address at 6. The last token, index 19, is the sgt mask.
    const char *words[] = {"x", "x", "5", "deny", "6", "255", "2001:db8::1", "255.0.0.0", "not-an-address",
                           "",  "1", "2", "3",    "4", "5",   "6",           "7",         "8",
                           "9", "10"};
    char *tok[20];
    std::string store[20];
    for (int i = 0; i < 20; i++) {
        store[i] = words[i];
        tok[i] = store[i].data();
    }
    acl4_entry r;
    // The fill makes untouched fields visible: one the parser skips reads 0x5a in each byte, while
    // an address it rejects has to read 0.
    memset(&r, 0x5a, sizeof r);
    readAcl4(&r, tok);
    EXPECT_EQ(r.seq, 5);
    EXPECT_EQ(r.act, 1);
    EXPECT_EQ(r.srcAddr, 0u);
    EXPECT_EQ(r.srcMask, 0xff000000u);
    EXPECT_EQ(r.dstAddr, 0u);
    EXPECT_EQ(r.dstMask, 0u);
    EXPECT_EQ(r.sgtMask, 10);
    EXPECT_EQ(r.packets, 0x5a5a5a5a5a5a5a5a);
    EXPECT_EQ(r.actTarget, 0x5a5a5a5a);

    store[6] = "10.0.0.1";
    // Assigning to the string may move its characters, so the token pointer is taken again. An
    // IPv4 address is now the wrong family for readAcl6.
    tok[6] = store[6].data();
    acl6_entry r6;
    memset(&r6, 0x5a, sizeof r6);
    readAcl6(&r6, tok);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(r6.srcAddr[i], 0u);
        EXPECT_EQ(r6.srcMask[i], 0u);
        EXPECT_EQ(r6.dstAddr[i], 0u);
    }
}

TEST(AclParse, ActionWords) {
    struct {
        const char *word;
        int act;
    } cases[] = {{"permit", 0}, {"punt", 2}, {"deny", 1}, {"PERMIT", 1}, {"permitx", 1}, {"", 1}};
    // The word must match whole and in lower case. Whatever isn't recognised becomes deny (1), so
    // a misspelt action closes the port rather than opening it.
    for (auto &c : cases) {
        std::string w = c.word;
        EXPECT_EQ(readAclMod(w.data()), c.act) << c.word;
    }
}

// ---------------------------------------------------------------- walks

TEST(AclWalk, FirstMatchInSeqOrderCountsAndDecides) {
    table_head t{};
    acl4init(&t);
    EXPECT_NE(t.data, nullptr);
    EXPECT_EQ(t.count, 0);
    EXPECT_EQ(t.capacity, 1);
    EXPECT_EQ(t.recSize, (int)sizeof(acl4_entry));
    acl4_entry k = key4();
    EXPECT_EQ(apply_acl(&t, &k, acl4_matcher, 100), 1) << "an empty table denies";
    EXPECT_EQ(search_ace(&t, &k, acl4_matcher, 100), nullptr);

    acl4_entry r20{}, r10{};
    r20.seq = 20;
    r20.act = 0;
    r10.seq = 10;
    r10.act = 2;
    r10.proto = 6;
    r10.protoMask = 255;
    // Added in the order 20, 10 on purpose: the walk has to follow seq, not the order of
    // insertion.
    table_add(&t, &r20);
    table_add(&t, &r10);
    // Read after both adds, because a table that starts with room for one record has to grow and
    // its array may move.
    void *data = t.data;
    acl4init(&t);
    EXPECT_EQ(t.data, data) << "an existing table is left alone";

    // Both rules match a TCP key, so the result 2 shows that rule 10 is met first and ends the
    // walk. With proto 17 below, rule 10 fails and the permit of rule 20 decides.
    EXPECT_EQ(apply_acl(&t, &k, acl4_matcher, 100), 2);
    k.proto = 17;
    EXPECT_EQ(apply_acl(&t, &k, acl4_matcher, 40), 0);
    // The walks count in the thread's own slots; the records show the totals after this fold. The
    // sizes 100 and 40 show which rule took which packet.
    foldCounters();
    acl4_entry *a = rule<acl4_entry>(t, 10), *b = rule<acl4_entry>(t, 20);
    EXPECT_EQ(a->packets, 1);
    EXPECT_EQ(a->bytes, 100);
    EXPECT_EQ(b->packets, 1);
    EXPECT_EQ(b->bytes, 40);
    EXPECT_EQ(search_ace(&t, &k, acl4_matcher, 1), b);

    table_head none{};
    EXPECT_EQ(apply_acl(&none, &k, acl4_matcher, 1), 1) << "a table without an array denies";
}

// ---------------------------------------------------------------- commands

TEST(AclCommands, AddReplaceDelete) {
    th_setup();
    th_cmd("inacl4 add 2 10 deny 6 255");
    port2vrf_entry *p = port_rec(2);
    ASSERT_NE(p, nullptr) << "the port record is created";
    EXPECT_EQ(p->inacl4.capacity, 1);
    EXPECT_EQ(p->inacl4.count, 1);
    th_cmd("inacl4 add 2 20 permit 0 0");
    // A count is planted so that the reset by the second add can be seen.
    rule<acl4_entry>(p->inacl4, 10)->packets = 5;
    // Re-adding 10 with new fields keeps its place and resets its counters.
    th_cmd("inacl4 add 2 10 permit 17 255");
    acl4_entry *r0 = static_cast<acl4_entry *>(table_at(&p->inacl4, 0));
    EXPECT_EQ(r0->seq, 10);
    EXPECT_EQ(r0->act, 0);
    EXPECT_EQ(r0->proto, 17);
    EXPECT_EQ(r0->packets, 0);
    EXPECT_EQ(static_cast<acl4_entry *>(table_at(&p->inacl4, 1))->seq, 20);
    // Deleting goes by port and sequence number; the action word may be present, as here, or left
    // out, as in the two deletions below.
    th_cmd("inacl4 del 2 30 permit");
    EXPECT_EQ(p->inacl4.count, 2) << "deleting an absent rule is silent";
    th_cmd("inacl4 del 2 10");
    th_cmd("inacl4 del 2 20");
    EXPECT_EQ(p->inacl4.count, 0);
    // The difference matters: an emptied list still denies every packet, while a port whose list
    // was never created filters nothing.
    EXPECT_NE(p->inacl4.data, nullptr) << "the emptied list still exists";
    th_cmd("outacl6 add 2 5 permit");
    EXPECT_EQ(p->outacl6.recSize, (int)sizeof(acl6_entry));
    // The four lists of a port are created one by one, each on its first add.
    EXPECT_EQ(p->outacl4.data, nullptr);
    EXPECT_EQ(p->inacl6.data, nullptr);
}

// ---------------------------------------------------------------- routed filters

class AclRouted : public PolicyNet {};

TEST_F(AclRouted, DenyTcpPermitAllPuntsTcpAndForwardsUdp) {
    th_cmd("inacl4 add 1 10 deny 6 255");
    th_cmd("inacl4 add 1 20 permit 0 0");
    bytes t = tcp_pkt(), u = udp_pkt();
    th_rx(1, in4(t));
    th_rx(1, in4(u));
    ASSERT_EQ(th.sent.size(), 2u);
    EXPECT_EQ(th.sent[0].port, 3);
    EXPECT_EQ(th.sent[0].data, punted(1, in4(t))) << "punted unchanged, before the TTL step";
    EXPECT_EQ(th.sent[1].port, 2);
    EXPECT_EQ(th.sent[1].data, fwd4(u));
    // From the 10 that th_setup grants, only the denied packet took one; the forwarded packet is
    // free.
    EXPECT_EQ(punts, 9);
    acl4_entry *r10 = rule<acl4_entry>(port_rec(1)->inacl4, 10), *r20 = rule<acl4_entry>(port_rec(1)->inacl4, 20);
    EXPECT_EQ(r10->packets, 1);
    // Rules count the IP packet without its Ethernet header: 40 bytes here and 30 for the UDP
    // packet.
    EXPECT_EQ(r10->bytes, (int64_t)t.size());
    EXPECT_EQ(r20->packets, 1);
    EXPECT_EQ(r20->bytes, (int64_t)u.size());

    // With the budget gone, the deny is a counted drop.
    th.sent.clear();
    punts = -1;
    th_rx(1, in4(t));
    EXPECT_TRUE(th.sent.empty());
    EXPECT_EQ(drops(), 1);
    // The rule counts its hit before the budget is looked at, so a dropped packet shows here as
    // well as in the port's drops.
    EXPECT_EQ(r10->packets, 2);
}

TEST_F(AclRouted, PuntRuleIgnoresTheBudget) {
    th_cmd("inacl4 add 1 10 punt 0 0");
    punts = -1;
    th_rx(1, in4(udp_pkt()));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 3);
    // Neither checked nor charged: the packet went out with the budget spent, and the value is
    // unchanged.
    EXPECT_EQ(punts, -1);
}

TEST_F(AclRouted, EmptiedFilterPuntsUnderBudgetNoFilterPasses) {
    th_rx(1, in4(tcp_pkt()));
    ASSERT_EQ(th_sent(2).size(), 1u) << "no filter: forwarded";
    // Adding and then deleting a rule leaves a list with an array but no entries, which denies
    // like a walk that finds no match. The packet is punted and costs one of the 10.
    th_cmd("inacl4 add 1 10 permit 0 0");
    th_cmd("inacl4 del 1 10");
    th.sent.clear();
    th_rx(1, in4(tcp_pkt()));
    ASSERT_EQ(th_sent(3).size(), 1u);
    EXPECT_EQ(punts, 9);
}

TEST_F(AclRouted, FragmentIsNeverMatched) {
    // The rule accepts everything, so a fragment that ends up at the CPU port can't have been
    // judged by it.
    th_cmd("inacl4 add 1 10 permit 0 0");
    bytes f = frag4(udp_pkt());
    th_rx(1, in4(f));
    ASSERT_EQ(th_sent(3).size(), 1u);
    EXPECT_EQ(th_sent(3)[0], punted(1, in4(f)));
    // A non-zero offset without more-fragments is a fragment too.
    bytes last = udp_pkt();
    // The offset counts units of 8 bytes, so this is a later piece starting at byte 8. The header
    // changed, hence the new checksum.
    last[7] = 1;
    ip4_hsum(last);
    th_rx(1, in4(last));
    EXPECT_EQ(th_sent(3).size(), 2u);
    // The don't-fragment bit alone is no fragment.
    bytes df = udp_pkt();
    df[6] = 0x40;
    ip4_hsum(df);
    th_rx(1, in4(df));
    EXPECT_EQ(th_sent(2).size(), 1u);
    EXPECT_EQ(rule<acl4_entry>(port_rec(1)->inacl4, 10)->packets, 1) << "only the whole packet";
    // The two fragments above were punted on the budget; with it spent, the same fragment is
    // dropped and counted.
    punts = -1;
    th_rx(1, in4(f));
    EXPECT_EQ(drops(), 1);
}

TEST_F(AclRouted, IcmpIdentifierMatchesAsEitherPort) {
    // An echo packet has no ports, so its identifier is used as both. Rule 10 asks for 4660 as
    // source port and rule 20 for 4661 as destination port; each accepts one of the packets below.
    th_cmd("inacl4 add 1 10 permit 1 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 4660 65535 0 0");
    th_cmd("inacl4 add 1 20 permit 1 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 4661 65535");
    th_rx(1, in4(ip4("10.0.0.1", "192.168.1.1", 1, icmp_echo(8, 4660, 1))));
    th_rx(1, in4(ip4("10.0.0.1", "192.168.1.1", 1, icmp_echo(8, 4661, 1))));
    th_rx(1, in4(ip4("10.0.0.1", "192.168.1.1", 1, icmp_echo(8, 4662, 1))));
    EXPECT_EQ(th_sent(2).size(), 2u);
    EXPECT_EQ(th_sent(3).size(), 1u) << "the third identifier matches neither rule";
    EXPECT_EQ(rule<acl4_entry>(port_rec(1)->inacl4, 10)->packets, 1);
    EXPECT_EQ(rule<acl4_entry>(port_rec(1)->inacl4, 20)->packets, 1);
}

TEST_F(AclRouted, EgressFilterOfTheNextHopsPort) {
    // The list belongs to the port the packet leaves by. It is consulted once the route has led to
    // next hop 100 behind port 2.
    th_cmd("outacl4 add 2 10 deny 17 255");
    th_cmd("outacl4 add 2 20 permit 0 0");
    bytes u = udp_pkt(), t = tcp_pkt();
    th_rx(1, in4(u));
    th_rx(1, in4(t));
    ASSERT_EQ(th.sent.size(), 2u);
    // Punted after the TTL step: the controller sees the packet as routed.
    EXPECT_EQ(th.sent[0].port, 3);
    // The port header names port 1, where the packet came in, and the MAC addresses are still the
    // received ones; only the TTL has gone from 64 to 63.
    bytes expect = punted(1, in4(ttl4(u, 63)));
    EXPECT_EQ(th.sent[0].data, expect);
    EXPECT_EQ(th.sent[1].data, fwd4(t));
    EXPECT_EQ(rule<acl4_entry>(port_rec(2)->outacl4, 10)->bytes, (int64_t)u.size());
    // Traffic leaving port 1 is not filtered by port 2's list.
    th_rx(2, in4(ip4("192.168.1.1", "10.0.0.1", 17, udp_hdr(53, 1000, {}))));
    EXPECT_EQ(th_sent(1).size(), 1u);
}

TEST_F(AclRouted, Ipv6FilterMatchesAddressesAndPuntsFragments) {
    // The source is open (zero mask) and the destination must match in all 128 bits, so ::8 fails
    // though it differs from ::7 in the last word only.
    th_cmd("inacl6 add 1 10 permit 17 255 :: :: 2001:db8::7 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    bytes hit = ip6("2001:db9::1", "2001:db8::7", 17, udp_hdr(1, 2, {}));
    bytes miss = ip6("2001:db9::1", "2001:db8::8", 17, udp_hdr(1, 2, {}));
    th_rx(1, in6(hit));
    th_rx(1, in6(miss));
    ASSERT_EQ(th.sent.size(), 2u);
    EXPECT_EQ(th.sent[0].data, fwd6(hit));
    EXPECT_EQ(th.sent[1].port, 3);
    // A fragment header, offset 0 and all, makes a fragment.
    bytes fh = cat(bytes{17, 0, 0, 0, 0, 0, 0, 1}, udp_hdr(1, 2, {}));
    // The inner protocol is UDP and the addresses fit rule 10, so only the fragment header
    // (protocol 44) sends this one to the CPU port. The rule's count stays at 1.
    th_rx(1, in6(ipv6("2001:db9::1", "2001:db8::7", 44, 64, fh)));
    EXPECT_EQ(th_sent(3).size(), 2u);
    EXPECT_EQ(rule<acl6_entry>(port_rec(1)->inacl6, 10)->packets, 1);
}

TEST_F(AclRouted, SgtOfTheContextIsMatched) {
    // The rule asks for tag 7; packets carry the context's tag.
    th_cmd("inacl4 add 1 10 permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 7 65535");
    // The tag is put straight into the key and the step is called directly, because a frame built
    // for th_rx carries no tag.
    stepPkt4 s = place4(udp_pkt(), 1, 7);
    EXPECT_EQ(acl_in4(th_ctx(), &s.ps, port_rec(1), &s.ip), PKT_CONT);
    // The packet is placed anew for each call, so the second run starts from a fresh parse. Tag 8
    // matches no rule, and the end of the list gives the same verdict as a deny rule.
    s = place4(udp_pkt(), 1, 8);
    EXPECT_EQ(acl_in4(th_ctx(), &s.ps, port_rec(1), &s.ip), pkt_puntWhy(DR_ACL_DENY));
}

// ---------------------------------------------------------------- bridged filter

TEST(AclBridged, EveryOutcomeButPermitIsUnderTheBudget) {
    th_setup(4, 3);
    th_cmd("portbridge add 0 1");
    th_cmd("portbridge add 1 1");
    th_cmd("bridgemac add 1 02:00:00:00:00:0a 2");
    th_cmd("bridgemac add 1 02:00:00:00:00:0b 1");
    th_cmd("inacl4 add 0 10 punt 6 255");
    th_cmd("inacl4 add 0 20 permit 17 255");
    // The three frames share their MAC addresses and differ in protocol, so the filter alone
    // decides: UDP is permitted, TCP hits the punt rule and ICMP reaches the end of the list.
    bytes u = eth("02000000000b", "02000000000a", 0x0800, udp_pkt());
    bytes t = eth("02000000000b", "02000000000a", 0x0800, tcp_pkt());
    bytes i = eth("02000000000b", "02000000000a", 0x0800, ip4("10.0.0.1", "10.0.0.2", 1, icmp_echo(8, 1, 1)));
    th_rx(0, u);
    th_rx(0, t);
    th_rx(0, i);
    ASSERT_EQ(th.sent.size(), 3u);
    EXPECT_EQ(th.sent[0].port, 1);
    EXPECT_EQ(th.sent[0].data, u) << "bridged as received";
    EXPECT_EQ(th.sent[1].port, 3);
    EXPECT_EQ(th.sent[1].data, punted(0, t));
    EXPECT_EQ(th.sent[2].port, 3) << "no match: punted";
    // Two of the 10 are gone: one for the punt rule and one for the frame without a match.
    EXPECT_EQ(punts, 8);
    // A punt rule is budgeted here, unlike in the routed steps.
    th.sent.clear();
    punts = -1;
    th_rx(0, t);
    EXPECT_TRUE(th.sent.empty());
    EXPECT_EQ(drops(0), 1);
    // Both TCP frames count on the rule, the punted one and the dropped one.
    EXPECT_EQ(rule<acl4_entry>(port_rec(0)->inacl4, 10)->packets, 2);
}

TEST(AclBridged, NoSessionBypassAndFragmentsPunted) {
    th_setup(4, 3);
    th_cmd("inacl4 add 0 10 deny 0 0");
    // The session describes exactly the flow udp_pkt builds, so a step that looked at sessions
    // would find it and let the packet past the deny rule.
    th_cmd("inspect4 add 0 17 10.0.0.1 1000 192.168.1.1 53");
    stepPkt4 s = place4(udp_pkt(), 0);
    EXPECT_EQ(acl_bridge4(th_ctx(), &s.ps, port_rec(0), &s.ip), pkt_puntWhy(DR_ACL_DENY));
    insp4_entry *sess = static_cast<insp4_entry *>(table_at(&port_rec(0)->insp4, 0));
    EXPECT_EQ(sess->inPackets, 0);
    // Same sequence number, so the deny is replaced and the list now permits everything; the
    // fragment has to be refused for being a fragment.
    th_cmd("inacl4 add 0 10 permit 0 0");
    s = place4(frag4(udp_pkt()), 0);
    EXPECT_EQ(acl_bridge4(th_ctx(), &s.ps, port_rec(0), &s.ip), pkt_puntWhy(DR_FRAGMENT));
    EXPECT_EQ(rule<acl4_entry>(port_rec(0)->inacl4, 10)->packets, 0);
}
