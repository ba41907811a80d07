// quarx-cp's translation of kernel state into data-plane commands, fed with
// rtnetlink messages built byte by byte as the kernel sends them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/lwtunnel.h>
#include <linux/neighbour.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <sstream>

#include "audit.h"
#include "config.h"
#include "copp.h"
#include "ignored.h"
#include "model.h"
#include "neighkeep.h"
#include "rtnl.h"
#include "sent.h"
#include "session.h"
#include "wire.h"

using namespace cp;

namespace {

// Builds rtnetlink messages in memory, feeds them to a model of the kernel's state and compares
// the data-plane commands that come out as text. The fixture holds config, model and output
// string; its helpers build a message and pass it through feed(), and take() hands over what was
// emitted since the last call, so an expectation covers the steps just before it. Later tests
// drive the dump accounting, the record of sent commands, the neighbour keeper and the parsers for
// config and session lines. Ids, slots and group numbers depend on the order of earlier calls, so
// moving a step changes the expected numbers.
struct nlMsg {
    std::vector<uint8_t> b;
    // Resizing fills with zeroes, so header fields that are not set here, such as the flags, are
    // 0. The length is taken after padding to four bytes, so the first attribute starts where a
    // netlink parser looks for it.
    nlMsg(int type, const void *fixed, size_t n) {
        b.resize(NLMSG_LENGTH(n));
        memcpy(b.data() + NLMSG_HDRLEN, fixed, n);
        b.resize(NLMSG_ALIGN(b.size()));
        hdr()->nlmsg_type = (uint16_t)type;
        hdr()->nlmsg_len = (uint32_t)b.size();
    }
    // Appends one attribute and returns the message for chaining. The attribute's own length
    // leaves out the padding while the message length includes it: a 6-byte MAC gets rta_len 10
    // but takes up 12 bytes.
    nlMsg &attr(int type, const void *p, size_t n) {
        size_t at = b.size();
        b.resize(at + RTA_ALIGN(RTA_LENGTH(n)));
        // The pointer is taken only after the resize, which may move the buffer. For the same
        // reason a pointer from hdr() does not survive another attr().
        auto *a = reinterpret_cast<rtattr *>(b.data() + at);
        a->rta_type = (uint16_t)type;
        a->rta_len = (uint16_t)RTA_LENGTH(n);
        memcpy(b.data() + at + RTA_LENGTH(0), p, n);
        hdr()->nlmsg_len = (uint32_t)b.size();
        return *this;
    }
    nlMsg &u32(int type, uint32_t v) { return attr(type, &v, 4); }
    // The parse result is not checked, so the text must be a valid address. The family decides the
    // payload: 4 bytes for IPv4, otherwise 16.
    nlMsg &ip(int type, const char *text) {
        ipAddr a;
        ip_parse(text, a);
        return attr(type, a.b, a.fam == 4 ? 4 : 16);
    }
    nlmsghdr *hdr() { return reinterpret_cast<nlmsghdr *>(b.data()); }
};

// A colon is enough to tell the families apart for the literals used here; nothing is validated,
// and a null pointer is not allowed.
int family_of(const char *text) { return strchr(text, ':') ? AF_INET6 : AF_INET; }

const uint8_t kTapMac0[6] = {2, 0, 0, 0, 1, 1};
const uint8_t kTapMac1[6] = {2, 0, 0, 0, 2, 1};

// Two TAPs: port 0 is ifindex 10, port 1 ifindex 11, both in VRF 1;
// ifindex 99 is some other device of the kernel.
struct cpModel : ::testing::Test {
    // The model keeps a pointer to this config, so a test may change limits, table mappings or
    // policing rates after SetUp() and later messages see the change.
    config cfg;
    model m;
    // The model appends its commands here, one per line, in the order they are emitted. Many tests
    // compare the whole text, so the order counts as much as the content.
    std::string out;
    syncTally *tally = nullptr;  // set: messages go through the dump accounting
    // Passed along with each message once tally is set: true marks it as part of a dump's answer,
    // false as an event that arrived on its own.
    bool fromDump = false;

    void SetUp() override {
        // Policing rules are their own test's; the others see them not.
        for (long &r : cfg.coppRate) r = -1;
        // Config and output are connected before the first TAP is added and the first link message
        // goes in, since those steps already work with them.
        m.cfg = &cfg;
        m.out = &out;
        m.add_tap(0, 1);
        m.add_tap(1, 1);
        m.taps[0].ifindex = 10;
        m.taps[1].ifindex = 11;
        // Both ports are brought up here and the commands this causes are thrown away, so a test
        // starts with working ports and empty output.
        link(10, kTapMac0, IFF_UP, 1500);
        link(11, kTapMac1, IFF_UP, 1500);
        out.clear();
    }
    // Takes an rvalue so that a message can be built in place. The chained calls return an lvalue
    // reference, which is why callers wrap such a chain in std::move.
    void feed(nlMsg &&msg) {
        if (tally) sync_apply(m, *tally, msg.hdr(), fromDump, nullptr);
        else rtnl_apply(m, msg.hdr(), nullptr);
    }
    std::string take() {
        std::string s = out;
        out.clear();
        return s;
    }
    // A Linux VRF device (ifindex 50) with its table.
    nlMsg vrfdev_msg(const char *name, uint32_t table, bool del) {
        ifinfomsg ifi{};
        ifi.ifi_index = 50;
        // The VRF table number sits two levels deep. data is one attribute of 8 bytes, header and
        // table. info holds the kind in bytes 0 to 7 and the nested data attribute from byte 8,
        // with length 4 + 8 = 12. That makes the 20 bytes passed on below; the rest of info is
        // unused.
        uint8_t data[8]{}, info[32]{};
        auto *t = reinterpret_cast<rtattr *>(data);
        t->rta_type = IFLA_VRF_TABLE;
        t->rta_len = 8;
        memcpy(data + 4, &table, 4);
        auto *k = reinterpret_cast<rtattr *>(info);
        k->rta_type = IFLA_INFO_KIND;
        k->rta_len = 8;
        memcpy(info + 4, "vrf", 4);
        auto *d = reinterpret_cast<rtattr *>(info + 8);
        d->rta_type = IFLA_INFO_DATA;
        d->rta_len = 4 + sizeof(data);
        memcpy(info + 12, data, sizeof(data));
        nlMsg msg(del ? RTM_DELLINK : RTM_NEWLINK, &ifi, sizeof(ifi));
        msg.attr(IFLA_IFNAME, name, strlen(name) + 1).attr(IFLA_LINKINFO, info, 20);
        return msg;
    }
    void vrfdev(const char *name, uint32_t table, bool del) { feed(vrfdev_msg(name, table, del)); }
    // Flags are the complete new state and not a change to it: leaving out IFF_UP reports the link
    // as down. With del set, the same content goes out as a link deletion.
    void link(int ifindex, const uint8_t mac[6], unsigned flags, uint32_t mtu, bool del = false) {
        ifinfomsg ifi{};
        ifi.ifi_index = ifindex;
        ifi.ifi_flags = flags;
        feed(std::move(
            nlMsg(del ? RTM_DELLINK : RTM_NEWLINK, &ifi, sizeof(ifi)).attr(IFLA_ADDRESS, mac, 6).u32(IFLA_MTU, mtu)));
    }
    void addr(bool add, int ifindex, const char *a, int plen) {
        ifaddrmsg ifa{};
        ifa.ifa_family = (uint8_t)family_of(a);
        ifa.ifa_prefixlen = (uint8_t)plen;
        ifa.ifa_index = (uint32_t)ifindex;
        // Local address and IFA_ADDRESS are the same, as on an ordinary broadcast interface; they
        // differ on point-to-point links.
        feed(std::move(nlMsg(add ? RTM_NEWADDR : RTM_DELADDR, &ifa, sizeof(ifa)).ip(IFA_LOCAL, a).ip(IFA_ADDRESS, a)));
    }
    void neigh(bool add, int ifindex, const char *a, uint16_t state, const char *mac) {
        ndmsg nd{};
        nd.ndm_family = (uint8_t)family_of(a);
        nd.ndm_ifindex = ifindex;
        nd.ndm_state = state;
        nlMsg msg(add ? RTM_NEWNEIGH : RTM_DELNEIGH, &nd, sizeof(nd));
        msg.ip(NDA_DST, a);
        // Without a MAC the link-layer attribute is left out altogether, which is how an
        // unresolved or failed entry is fed to the model.
        if (mac) {
            uint8_t b[6];
            parse_mac(mac, b);
            msg.attr(NDA_LLADDR, b, 6);
        }
        feed(std::move(msg));
    }
    // gw may be null (connected route); type defaults to unicast.
    nlMsg route_msg(bool add, const char *dst, int len, const char *gw, int oif, uint32_t metric = 0,
                    int type = RTN_UNICAST, uint32_t table = RT_TABLE_MAIN) {
        rtmsg rt{};
        rt.rtm_family = (uint8_t)family_of(dst);
        rt.rtm_dst_len = (uint8_t)len;
        // This field has 8 bits and stays at the main table even when another one is asked for.
        // The real number travels in RTA_TABLE, so tests with table 100 or 101 depend on the
        // attribute taking precedence.
        rt.rtm_table = RT_TABLE_MAIN;
        rt.rtm_type = (uint8_t)type;
        nlMsg msg(add ? RTM_NEWROUTE : RTM_DELROUTE, &rt, sizeof(rt));
        msg.u32(RTA_TABLE, table);
        // A default route carries no destination attribute; its dst text then serves only to
        // choose the address family.
        if (len > 0) msg.ip(RTA_DST, dst);
        if (gw) msg.ip(RTA_GATEWAY, gw);
        // An interface of 0 stands for no device, as the blackhole and unreachable routes below
        // use it.
        if (oif) msg.u32(RTA_OIF, (uint32_t)oif);
        msg.u32(RTA_PRIORITY, metric);
        return msg;
    }
    void route(bool add, const char *dst, int len, const char *gw, int oif, uint32_t metric = 0, int type = RTN_UNICAST,
               uint32_t table = RT_TABLE_MAIN) {
        feed(route_msg(add, dst, len, gw, oif, metric, type, table));
    }
};

TEST_F(cpModel, FirstLinkMessageSetsThePortUpAndChangesFollowTheTap) {
    // A model of its own is needed because the fixture's ports are already up, and the first
    // commands of a port would no longer be visible.
    model fresh;
    std::string o;
    fresh.cfg = &cfg;
    fresh.out = &o;
    fresh.add_tap(3, 7);
    fresh.taps[0].ifindex = 20;
    ifinfomsg ifi{};
    ifi.ifi_index = 20;
    nlMsg created(RTM_NEWLINK, &ifi, sizeof(ifi));
    created.attr(IFLA_ADDRESS, kTapMac0, 6).u32(IFLA_MTU, 1400);
    rtnl_apply(fresh, created.hdr(), nullptr);
    EXPECT_EQ(o, "") << "still coming up: no state 0 that would bounce the port";
    // Only the flags differ from the first message, so everything in the expected text is set off
    // by IFF_UP. The port is put into its VRF first and opened last, with the VRF's kernel-bound
    // prefixes and the MTU in between.
    ifi.ifi_flags = IFF_UP;
    nlMsg l(RTM_NEWLINK, &ifi, sizeof(ifi));
    l.attr(IFLA_ADDRESS, kTapMac0, 6).u32(IFLA_MTU, 1400);
    rtnl_apply(fresh, l.hdr(), nullptr);
    EXPECT_EQ(o,
              "portvrf add 3 7\n"
              "myaddr4 add 224.0.0.0 4 0 7\nmyaddr4 add 255.255.255.255 32 0 7\nmyaddr6 add ff00:: 8 0 7\n"
              "mtu 3 1400\npmtud4out add 3 1400\npmtud6out add 3 1400\nstate 3 1\n");

    link(10, kTapMac0, IFF_UP, 1500);
    EXPECT_EQ(take(), "") << "an unchanged link says nothing";
    link(10, kTapMac0, 0, 1500);
    EXPECT_EQ(take(), "state 0 0\n");
    // State and MTU change in one message, and each is reported; the port's VRF and the VRF's
    // prefixes are not sent again.
    link(10, kTapMac0, IFF_UP, 9000);
    EXPECT_EQ(take(), "state 0 1\nmtu 0 9000\npmtud4out add 0 9000\npmtud6out add 0 9000\n");
    link(99, kTapMac0, 0, 1280);
    EXPECT_EQ(take(), "") << "not one of our TAPs";
}

TEST_F(cpModel, SubinterfacesAreVlansOfTheirParentWithoutPortCommands) {
    // Adds port 200 in VRF 2 on parent port 0 with VLAN id 100, as the portvlan and portvrf lines
    // below show. It becomes the third TAP, hence index 2 in the next line.
    m.add_tap(200, 2, 0, 100);
    m.taps[2].ifindex = 12;
    link(12, kTapMac0, 0, 1500);
    // The down and the up message are checked together, so the expected text proves a single set
    // of commands and the absence of state and mtu lines, not which of the two messages caused it.
    link(12, kTapMac0, IFF_UP, 1500);
    EXPECT_EQ(take(),
              "portvlan add 200 0 100\nportvrf add 200 2\n"
              "myaddr4 add 224.0.0.0 4 0 2\nmyaddr4 add 255.255.255.255 32 0 2\nmyaddr6 add ff00:: 8 0 2\n"
              "pmtud4out add 200 1500\npmtud6out add 200 1500\n");
    link(12, kTapMac0, 0, 1400);
    EXPECT_EQ(take(), "pmtud4out add 200 1400\npmtud6out add 200 1400\n") << "state and mtu are the parent's";
    // The link was last reported without IFF_UP, yet the neighbour is still sent. Its line carries
    // VRF 2, the subinterface's own MAC as source and port 200 rather than the parent.
    neigh(true, 12, "203.0.113.2", NUD_REACHABLE, "02:00:00:00:03:02");
    EXPECT_EQ(take(), "neigh4 add 4096 203.0.113.2 02:00:00:00:03:02 2 02:00:00:00:01:01 200\n");
}

TEST_F(cpModel, AddressesAndConnectedPrefixesReachTheKernel) {
    addr(true, 10, "192.0.2.1", 24);
    // An address claims its /32 and the connected route claims the /24, both with next hop 0,
    // which means the kernel. Packets to an unresolved host of the subnet thus reach the kernel,
    // which can resolve it.
    route(true, "192.0.2.0", 24, nullptr, 10);
    addr(true, 11, "2001:db8:2::1", 64);
    route(true, "2001:db8:2::", 64, nullptr, 11, 256);
    addr(true, 99, "203.0.113.1", 24);  // not a TAP
    EXPECT_EQ(take(),
              "myaddr4 add 192.0.2.1 32 0 1\nmyaddr4 add 192.0.2.0 24 0 1\n"
              "myaddr6 add 2001:db8:2::1 128 0 1\nmyaddr6 add 2001:db8:2:: 64 0 1\n");
    addr(false, 10, "192.0.2.1", 24);
    // Taking a kernel-bound prefix back is written as a route delete with next hop 0; there is no
    // separate delete form for myaddr.
    route(false, "192.0.2.0", 24, nullptr, 10);
    EXPECT_EQ(take(), "route4 del 192.0.2.1 32 0 0 1\nroute4 del 192.0.2.0 24 0 0 1\n");
}

TEST_F(cpModel, NeighbourIdsAreStablePerAddressAndReused) {
    // An INCOMPLETE entry has no MAC to forward to, so it yields no command. The first resolved
    // neighbour then gets id 4096 and the next one 4097.
    neigh(true, 10, "192.0.2.2", NUD_INCOMPLETE, nullptr);
    EXPECT_EQ(take(), "") << "not resolved yet";
    neigh(true, 10, "192.0.2.2", NUD_REACHABLE, "02:00:00:00:01:02");
    EXPECT_EQ(take(), "neigh4 add 4096 192.0.2.2 02:00:00:00:01:02 1 02:00:00:00:01:01 0\n");
    neigh(true, 10, "192.0.2.2", NUD_STALE, "02:00:00:00:01:02");
    EXPECT_EQ(take(), "") << "REACHABLE -> STALE keeps the same next hop";
    neigh(true, 11, "2001:db8:2::2", NUD_PERMANENT, "02:00:00:00:02:02");
    EXPECT_EQ(take(), "neigh6 add 4097 2001:db8:2::2 02:00:00:00:02:02 1 02:00:00:00:02:01 1\n");
    // A changed MAC is held back until flush_neighbours(), unlike a new neighbour, which is sent
    // at once. Without the flush the expectation below would find nothing.
    neigh(true, 10, "192.0.2.2", NUD_REACHABLE, "02:00:00:00:01:09");
    m.flush_neighbours();
    EXPECT_EQ(take(), "neigh4 add 4096 192.0.2.2 02:00:00:00:01:09 1 02:00:00:00:01:01 0\n") << "new MAC, same id";
    // The failure message carries no MAC, so the delete is written from what the model remembers.
    // The neighbour's host route goes with it, as a second command.
    neigh(true, 10, "192.0.2.2", NUD_FAILED, nullptr);
    EXPECT_EQ(take(),
              "neigh4 del 4096 192.0.2.2 02:00:00:00:01:09 1 02:00:00:00:01:01 0\nroute4 del 192.0.2.2 32 0 0 1\n");
    neigh(true, 10, "192.0.2.3", NUD_REACHABLE, "02:00:00:00:01:03");
    EXPECT_EQ(take(), "neigh4 add 4096 192.0.2.3 02:00:00:00:01:03 1 02:00:00:00:01:01 0\n") << "a freed id is reused";
    // Both entries are resolved and have a MAC; what disqualifies them is the multicast address in
    // one case and the unknown interface in the other.
    neigh(true, 10, "224.0.0.5", NUD_REACHABLE, "01:00:5e:00:00:05");
    neigh(true, 99, "198.51.100.9", NUD_REACHABLE, "02:00:00:00:09:09");
    EXPECT_EQ(take(), "") << "multicast and foreign devices are not neighbours";
}

TEST_F(cpModel, NeighbourChurnIsCoalesced) {
    neigh(true, 10, "192.0.2.2", NUD_REACHABLE, "02:00:00:00:01:02");
    EXPECT_EQ(take(), "neigh4 add 4096 192.0.2.2 02:00:00:00:01:02 1 02:00:00:00:01:01 0\n") << "a new one at once";
    // A storm of other MACs for the address: nothing until the flush, then
    // the last one alone.
    for (int i = 0; i < 50; i++) {
        char mac[18];
        snprintf(mac, sizeof(mac), "02:00:00:00:07:%02x", i);
        neigh(true, 10, "192.0.2.2", NUD_REACHABLE, mac);
    }
    EXPECT_EQ(take(), "");
    // The loop ends with i = 49, which is 0x31, so the MAC ending in 31 is the one of fifty that
    // gets out.
    m.flush_neighbours();
    EXPECT_EQ(take(), "neigh4 add 4096 192.0.2.2 02:00:00:00:07:31 1 02:00:00:00:01:01 0\n");
    // Back and forth between flushes: the data plane already has it.
    neigh(true, 10, "192.0.2.2", NUD_REACHABLE, "02:00:00:00:01:02");
    // The address ends up with the MAC the last flush sent. What counts at a flush is the
    // difference from what was sent, not whether something happened in between.
    neigh(true, 10, "192.0.2.2", NUD_REACHABLE, "02:00:00:00:07:31");
    m.flush_neighbours();
    EXPECT_EQ(take(), "");
    // A change then the neighbour's end: only the delete.
    neigh(true, 10, "192.0.2.2", NUD_REACHABLE, "02:00:00:00:01:03");
    // The pending MAC ending in 03 was never sent as an add, yet the delete names it: the line is
    // written from the model's current entry. The flush afterwards must not bring the deleted
    // neighbour back.
    neigh(false, 10, "192.0.2.2", NUD_REACHABLE, "02:00:00:00:01:03");
    m.flush_neighbours();
    EXPECT_EQ(take(),
              "neigh4 del 4096 192.0.2.2 02:00:00:00:01:03 1 02:00:00:00:01:01 0\nroute4 del 192.0.2.2 32 0 0 1\n");
    // A new data plane gets every neighbour, sent before or not.
    neigh(true, 10, "192.0.2.4", NUD_REACHABLE, "02:00:00:00:01:04");
    take();
    // A replay starts from nothing and so repeats commands that were already sent, which an
    // ordinary update would suppress.
    m.replay();
    EXPECT_NE(take().find("neigh4 add 4096 192.0.2.4 02:00:00:00:01:04"), std::string::npos);
}

// A class left unpoliced (TCP by default) keeps a rule of its own that
// passes it, ahead of the catch-all of other protocols, which would
// otherwise police it at the catch-all's rate.
TEST_F(cpModel, UnpolicedClassIsNotCaughtByTheCatchAll) {
    // SetUp() switched policing off, so the default rates are taken from an untouched config and
    // copied back before the address is added.
    config defaults;
    memcpy(cfg.coppRate, defaults.coppRate, sizeof(cfg.coppRate));
    addr(true, 10, "192.0.2.1", 24);
    std::string rules = take();
    // Protocol 6 with mask 255 matches TCP exactly, while the catch-all has 0 and 0 and matches
    // any protocol. TCP's slot 2 comes before slot 3, so TCP meets its own rule first.
    size_t tcp = rules.find("flowspec4 add 1 0 0 100 2 deny 6 255 0.0.0.0 0.0.0.0 192.0.2.1 255.255.255.255 ");
    size_t other = rules.find("flowspec4 add 1 0 12800 100 3 permit 0 0 0.0.0.0 0.0.0.0 192.0.2.1 ");
    EXPECT_NE(tcp, std::string::npos) << rules;
    EXPECT_NE(other, std::string::npos) << rules;
    addr(false, 10, "192.0.2.1", 24);
    // The passing rule must be taken away with the address just like a policing one, although it
    // has rate 0.
    EXPECT_NE(take().find("flowspec4 del 1 0 0 100 2 deny 6 255 "), std::string::npos);
}

TEST_F(cpModel, OwnAddressesArePolicedPerClass) {
    std::string err;
    config c;
    // Lines are parsed into a separate config, and only the rates per class are copied to the
    // fixture's. That way the parser's limits and the rules built from its result are checked in
    // one go.
    ASSERT_TRUE(parse_line("copp tcp 400000", c, err)) << err;
    ASSERT_TRUE(parse_line("copp other off", c, err)) << err;
    EXPECT_FALSE(parse_line("copp bgp 1000", c, err));
    EXPECT_FALSE(parse_line("copp arp 0", c, err));
    ASSERT_TRUE(parse_line("copp arp 50", c, err)) << err;
    // The ARP rate is kept in a field of its own and not among the class rates, so it does not
    // appear in the rules below.
    EXPECT_EQ(c.coppArp, 50);
    EXPECT_FALSE(parse_line("copp udp 5", c, err));
    memcpy(cfg.coppRate, c.coppRate, sizeof(c.coppRate));  // icmp 128000, udp 1000000 by default
    addr(true, 10, "192.0.2.1", 24);
    // The rate in a rule is a tenth of the configured one: 128000 becomes 12800 for ICMP, 1000000
    // becomes 100000 for UDP and 400000 becomes 40000 for TCP. The number before permit is the
    // slot: 0, 1 and 2 here, while 3 stays empty because other is off.
    const char *rules4 =
        "flowspec4 add 1 0 12800 100 0 permit 1 255 0.0.0.0 0.0.0.0 192.0.2.1 255.255.255.255 0 0 0 0 0 0 0 0 0 0\n"
        "flowspec4 add 1 0 100000 100 1 permit 17 255 0.0.0.0 0.0.0.0 192.0.2.1 255.255.255.255 0 0 0 0 0 0 0 0 0 0\n"
        "flowspec4 add 1 0 40000 100 2 permit 6 255 0.0.0.0 0.0.0.0 192.0.2.1 255.255.255.255 0 0 0 0 0 0 0 0 0 0\n";
    // The rules come before the address itself, so they are in place when the data plane starts
    // handing over packets for it.
    EXPECT_EQ(take(), std::string(rules4) + "myaddr4 add 192.0.2.1 32 0 1\n");
    // Each address takes a block of four slots, whether or not all its classes are on. The second
    // address therefore starts at 4 with ICMPv6, protocol 58, and its UDP rule is at 5.
    addr(true, 10, "2001:db8:1::1", 64);
    std::string six = take();
    EXPECT_NE(six.find("flowspec6 add 1 0 12800 100 4 permit 58 255 :: :: 2001:db8:1::1 "
                       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 0 0 0 0 0 0 0 0 0 0\n"),
              std::string::npos)
        << six;
    // The same address on a second TAP: still one set of rules; they go
    // with the last of the two.
    addr(true, 11, "192.0.2.1", 24);
    EXPECT_EQ(take().find("flowspec"), std::string::npos);
    // The address is still held by the TAP with ifindex 11 in the same VRF, so its rules must
    // stay; only the second removal takes them away.
    addr(false, 10, "192.0.2.1", 24);
    EXPECT_EQ(take().find("flowspec"), std::string::npos);
    addr(false, 11, "192.0.2.1", 24);
    std::string gone = take();
    EXPECT_NE(gone.find("flowspec4 del 1 0 12800 100 0 permit 1 255 0.0.0.0 0.0.0.0 192.0.2.1 "), std::string::npos)
        << gone;
    EXPECT_NE(gone.find("flowspec4 del 1 0 40000 100 2 permit 6 255 0.0.0.0 0.0.0.0 192.0.2.1 "), std::string::npos)
        << gone;
    EXPECT_EQ(gone.find(" 100 3 permit"), std::string::npos) << "other is off";
    // A new address takes the free slot; a new data plane gets every rule.
    addr(true, 10, "192.0.2.9", 24);
    // The IPv6 address still holds slots 4 to 7, so the new one gets the block from 0 that was
    // just freed.
    EXPECT_NE(take().find("flowspec4 add 1 0 12800 100 0 permit 1 255 0.0.0.0 0.0.0.0 192.0.2.9 "), std::string::npos);
    m.replay();
    std::string all = take();
    EXPECT_NE(all.find("flowspec4 add 1 0 100000 100 1 permit 17 255 0.0.0.0 0.0.0.0 192.0.2.9 "), std::string::npos);
    EXPECT_NE(all.find("flowspec6 add 1 0 100000 100 5 permit 17 255 :: :: 2001:db8:1::1 "), std::string::npos);
}

TEST_F(cpModel, RouteViaGatewayFollowsItsResolution) {
    // The gateway has no neighbour entry yet, so the prefix goes to the kernel. Its first packets
    // make the kernel resolve the gateway, and the resulting neighbour event moves the route into
    // the data plane.
    route(true, "203.0.113.0", 24, "198.51.100.2", 11);
    EXPECT_EQ(take(), "myaddr4 add 203.0.113.0 24 0 1\n") << "unresolved: the kernel forwards and resolves";
    neigh(true, 11, "198.51.100.2", NUD_REACHABLE, "02:00:00:00:02:02");
    EXPECT_EQ(take(),
              "neigh4 add 4096 198.51.100.2 02:00:00:00:02:02 1 02:00:00:00:02:01 1\n"
              "route4 add 203.0.113.0 24 4096 0 1\n");
    // The neighbour is already known, so the route goes out with id 4096 at once, without a detour
    // through the kernel.
    route(true, "0.0.0.0", 0, "198.51.100.2", 11);
    EXPECT_EQ(take(), "route4 add 0.0.0.0 0 4096 0 1\n");
    // Losing the gateway moves both of its routes back to the kernel. They are replaced in place
    // with next hop 0 and not deleted, which would leave the prefix without an entry.
    neigh(false, 11, "198.51.100.2", 0, nullptr);
    std::string s = take();
    EXPECT_NE(s.find("neigh4 del 4096 198.51.100.2"), std::string::npos);
    EXPECT_NE(s.find("myaddr4 add 203.0.113.0 24 0 1\n"), std::string::npos);
    EXPECT_NE(s.find("myaddr4 add 0.0.0.0 0 0 1\n"), std::string::npos);
    route(false, "203.0.113.0", 24, "198.51.100.2", 11);
    EXPECT_EQ(take(), "route4 del 203.0.113.0 24 0 0 1\n");
}

TEST_F(cpModel, RouteTypesAndTables) {
    // A blackhole needs no answer and is dropped in the data plane. An unreachable route goes to
    // the kernel instead, because the sender is to get an ICMP error, which the kernel produces.
    route(true, "203.0.113.0", 25, nullptr, 0, 0, RTN_BLACKHOLE);
    route(true, "2001:db8:66::", 48, nullptr, 0, 0, RTN_BLACKHOLE);
    route(true, "203.0.113.128", 25, nullptr, 0, 0, RTN_UNREACHABLE);
    route(true, "198.18.0.0", 15, "192.0.2.9", 99);  // out of a device quarx does not have
    // Routes of the kernel's local table yield nothing; own addresses are learnt from the address
    // messages.
    route(true, "203.0.113.7", 32, nullptr, 10, 0, RTN_LOCAL, RT_TABLE_LOCAL);
    route(true, "198.51.100.0", 24, nullptr, 10, 0, RTN_UNICAST, 100);  // table not mirrored
    EXPECT_EQ(take(),
              "droproute4 add 203.0.113.0 25 1\ndroproute6 add 2001:db8:66:: 48 1\n"
              "myaddr4 add 203.0.113.128 25 0 1\nmyaddr4 add 198.18.0.0 15 0 1\n");
    // Maps kernel table 100 to VRF 5. The same route as before is now mirrored, and its VRF comes
    // from the table and not from the port, which is in VRF 1.
    cfg.tableVrf[100] = 5;
    route(true, "198.51.100.0", 24, nullptr, 10, 0, RTN_UNICAST, 100);
    EXPECT_EQ(take(), "myaddr4 add 198.51.100.0 24 0 5\n");
}

TEST_F(cpModel, LinuxVrfDeviceTablesFeedTheirConfiguredVrf) {
    // The config names only the device and its VRF. The table number is learnt from the link
    // message, so that has to arrive before the routes of the table.
    cfg.vrfDevs["red"] = 3;
    vrfdev("blue", 11, false);  // not configured
    vrfdev("red", 10, false);
    route(true, "203.0.113.0", 24, nullptr, 0, 0, RTN_BLACKHOLE, 10);
    route(true, "198.51.100.0", 24, nullptr, 0, 0, RTN_BLACKHOLE, 11);
    EXPECT_EQ(take(), "droproute4 add 203.0.113.0 24 3\n");
    // Deleting the device undoes the link between table 10 and VRF 3 but sends nothing by itself:
    // the route mirrored earlier is not withdrawn at this point. That is left to a re-read of the
    // routes.
    vrfdev("red", 10, true);
    route(true, "192.0.2.0", 24, nullptr, 0, 0, RTN_BLACKHOLE, 10);
    EXPECT_EQ(take(), "") << "the device is gone";
}

TEST_F(cpModel, LowestMetricWinsAndTheNextTakesOver) {
    neigh(true, 10, "192.0.2.2", NUD_REACHABLE, "02:00:00:00:01:02");
    neigh(true, 11, "198.51.100.2", NUD_REACHABLE, "02:00:00:00:02:02");
    take();
    // Metric 20 is best while it is alone, so it is sent; metric 10 then replaces it. Replacement
    // is a plain add for the same prefix, without a delete in between.
    route(true, "203.0.113.0", 24, "198.51.100.2", 11, 20);
    route(true, "203.0.113.0", 24, "192.0.2.2", 10, 10);
    route(true, "203.0.113.0", 24, "198.51.100.2", 11, 30);  // behind the best: silent
    EXPECT_EQ(take(), "route4 add 203.0.113.0 24 4097 0 1\nroute4 add 203.0.113.0 24 4096 0 1\n");
    // With metric 10 gone, 20 and 30 remain, and 20 takes over. That route was kept in the model
    // all along, so no new message from the kernel is needed.
    route(false, "203.0.113.0", 24, "192.0.2.2", 10, 10);
    EXPECT_EQ(take(), "route4 add 203.0.113.0 24 4097 0 1\n");
    // Prefix and metric are the same as for the route through 4097, so that one is replaced rather
    // than joined by a second. Metric 30 stays behind it.
    route(true, "203.0.113.0", 24, "192.0.2.2", 10, 20);  // replaces the metric-20 route
    EXPECT_EQ(take(), "route4 add 203.0.113.0 24 4096 0 1\n");
}

TEST_F(cpModel, HostPrefixClaimsRankAddressNeighbourRoute) {
    // The three claims on one /32 arrive from the weakest to the strongest, so each is sent over
    // the one before. In reverse order the weaker ones would have to stay silent.
    route(true, "192.0.2.50", 32, nullptr, 0, 0, RTN_BLACKHOLE);
    neigh(true, 10, "192.0.2.50", NUD_REACHABLE, "02:00:00:00:01:50");
    addr(true, 10, "192.0.2.50", 24);
    EXPECT_EQ(take(),
              "droproute4 add 192.0.2.50 32 1\n"
              "neigh4 add 4096 192.0.2.50 02:00:00:00:01:50 1 02:00:00:00:01:01 0\n"
              "myaddr4 add 192.0.2.50 32 0 1\n");
    // Sending a neighbour also claims its host prefix in the data plane. The address command
    // therefore has to follow once more, or packets to the own address would go out to the
    // neighbour.
    neigh(true, 10, "192.0.2.50", NUD_REACHABLE, "02:00:00:00:01:51");
    m.flush_neighbours();
    EXPECT_EQ(take(),
              "neigh4 add 4096 192.0.2.50 02:00:00:00:01:51 1 02:00:00:00:01:01 0\nmyaddr4 add 192.0.2.50 32 0 1\n")
        << "the address stays on top";
    // When the stronger claim ends, the next one is sent again in its place: first the neighbour,
    // and after its end the blackhole route. The prefix itself is never deleted here.
    addr(false, 10, "192.0.2.50", 24);
    EXPECT_EQ(take(), "neigh4 add 4096 192.0.2.50 02:00:00:00:01:51 1 02:00:00:00:01:01 0\n");
    neigh(false, 10, "192.0.2.50", 0, nullptr);
    EXPECT_EQ(take(),
              "neigh4 del 4096 192.0.2.50 02:00:00:00:01:51 1 02:00:00:00:01:01 0\n"
              "droproute4 add 192.0.2.50 32 1\n");
}

TEST_F(cpModel, LinkLocalGatewaysAreKeyedByTheirLink) {
    // The route leaves through ifindex 11, so fe80::2 on ifindex 10, which gets id 4096, must not
    // resolve it. The expected next hop is 4097, the entry on the route's own link.
    route(true, "2001:db8:3::", 64, "fe80::2", 11, 1024);
    neigh(true, 10, "fe80::2", NUD_REACHABLE, "02:00:00:00:01:02");  // same address, other link
    take();
    neigh(true, 11, "fe80::2", NUD_REACHABLE, "02:00:00:00:02:02");
    EXPECT_EQ(take(),
              "neigh6 add 4097 fe80::2 02:00:00:00:02:02 1 02:00:00:00:02:01 1\n"
              "route6 add 2001:db8:3:: 64 4097 0 1\n");
    neigh(false, 10, "fe80::2", 0, nullptr);
    EXPECT_EQ(take().find("route6 add 2001:db8:3:: 64 4097"), std::string::npos) << "the other link's entry went";
}

namespace {
// One next hop of a multipath route. The gateway must not be null, and the weight must be at least
// 1, since the wire format stores it reduced by one.
struct hop {
    int oif;
    const char *gw;
    int weight;
};
// A multipath route as the kernel sends it: RTA_MULTIPATH with one
// rtnexthop (and its RTA_GATEWAY) per next hop.
nlMsg multipath(bool add, const char *dst, int len, const std::vector<hop> &hops) {
    rtmsg rt{};
    rt.rtm_family = (uint8_t)family_of(dst);
    rt.rtm_dst_len = (uint8_t)len;
    rt.rtm_table = RT_TABLE_MAIN;
    rt.rtm_type = RTN_UNICAST;
    std::vector<uint8_t> mp;
    for (const hop &h : hops) {
        size_t alen = family_of(h.gw) == AF_INET ? 4 : 16, at = mp.size();
        // Eight bytes of rtnexthop plus the gateway attribute come to 16 for IPv4 and 28 for IPv6.
        // Both are multiples of four, so the next entry needs no padding.
        mp.resize(at + sizeof(rtnexthop) + RTA_LENGTH(alen));
        auto *nh = reinterpret_cast<rtnexthop *>(mp.data() + at);
        nh->rtnh_len = (unsigned short)(sizeof(rtnexthop) + RTA_LENGTH(alen));
        nh->rtnh_ifindex = h.oif;
        // The kernel counts this field from 0, so weight 3 is stored as 2.
        nh->rtnh_hops = (unsigned char)(h.weight - 1);
        auto *a = reinterpret_cast<rtattr *>(nh + 1);
        a->rta_type = RTA_GATEWAY;
        a->rta_len = (unsigned short)RTA_LENGTH(alen);
        inet_pton(family_of(h.gw), h.gw, a + 1);
    }
    nlMsg msg(add ? RTM_NEWROUTE : RTM_DELROUTE, &rt, sizeof(rt));
    msg.ip(RTA_DST, dst).attr(RTA_MULTIPATH, mp.data(), mp.size());
    return msg;
}
}  // namespace

TEST_F(cpModel, MultipathRoutesGoThroughAGroupWithTheKernelsWeights) {
    neigh(true, 11, "198.51.100.3", NUD_REACHABLE, "02:00:00:00:02:03");
    take();
    // Kept in a variable because the same next hops are used again in reverse order and for the
    // delete.
    const std::vector<hop> two = {{11, "198.51.100.3", 1}, {10, "192.0.2.3", 3}};
    // The unresolved gateway's share goes to the kernel (member 0).
    feed(multipath(true, "203.0.113.0", 24, two));
    // Group ids begin at 1073741824, or 2 to the power of 30, apart from the neighbour ids that
    // begin at 4096. Weight 3 belongs to the unresolved gateway on ifindex 10, hence 0:3. The
    // group has to be sent before the route that refers to it.
    EXPECT_EQ(take(), "nhgroup add 1073741824 0:3 4096:1\nroute4 add 203.0.113.0 24 1073741824 0 1\n");
    neigh(true, 10, "192.0.2.3", NUD_REACHABLE, "02:00:00:00:01:03");
    // Only the member's id changes, from 0 to 4097. The group keeps its number and its weights,
    // and the route follows again after it.
    EXPECT_EQ(take(),
              "neigh4 add 4097 192.0.2.3 02:00:00:00:01:03 1 02:00:00:00:01:01 0\n"
              "nhgroup add 1073741824 4097:3 4096:1\nroute4 add 203.0.113.0 24 1073741824 0 1\n");
    // The same next hops in another order: the same group.
    feed(multipath(true, "198.18.0.0", 15, {two[1], two[0]}));
    EXPECT_EQ(take(), "route4 add 198.18.0.0 15 1073741824 0 1\n");
    // A gateway that fails hands its share to the kernel, in the same group.
    neigh(false, 11, "198.51.100.3", 0, nullptr);
    // Deleting the neighbour must update the group both routes use, not drop it: the surviving
    // member keeps weight 3 and the lost one becomes 0:1.
    std::string s = take();
    EXPECT_NE(s.find("neigh4 del 4096 198.51.100.3"), std::string::npos) << s;
    EXPECT_NE(s.find("nhgroup add 1073741824 4097:3 0:1\n"), std::string::npos) << s;
    EXPECT_EQ(s.find("nhgroup del"), std::string::npos) << s;
    // The kernel changes one route's next hops: a group of its own; the
    // other keeps the shared one.
    feed(multipath(true, "198.18.0.0", 15, {{10, "192.0.2.3", 1}, {11, "198.51.100.4", 1}}));
    EXPECT_EQ(take(), "nhgroup add 1073741825 4097:1 0:1\nroute4 add 198.18.0.0 15 1073741825 0 1\n");
    // The last route of a group takes it along, after the route is gone.
    feed(multipath(false, "203.0.113.0", 24, two));
    // The order matters: while the route still exists it refers to the group, so the group may
    // only be removed after it.
    EXPECT_EQ(take(), "route4 del 203.0.113.0 24 0 0 1\nnhgroup del 1073741824\n");
    // Its next hops change again: the route keeps its own group (no other
    // route shares it), so the flows of the hop that stays stay with it.
    feed(multipath(true, "198.18.0.0", 15, {{10, "192.0.2.3", 1}, {11, "198.51.100.5", 2}}));
    EXPECT_EQ(take(), "nhgroup add 1073741825 4097:1 0:2\nroute4 add 198.18.0.0 15 1073741825 0 1\n");
    // No resolved gateway at all: the kernel takes the prefix.
    neigh(false, 10, "192.0.2.3", 0, nullptr);
    // With both members unresolved a group would send everything to the kernel anyway, so the
    // prefix goes there directly. The group is deleted after the route has left it.
    s = take();
    EXPECT_NE(s.find("myaddr4 add 198.18.0.0 15 0 1\nnhgroup del 1073741825\n"), std::string::npos) << s;
    // IPv6 (the freed id 4097 again), and a replay sends each group once before its routes.
    neigh(true, 11, "2001:db8:2::3", NUD_REACHABLE, "02:00:00:00:02:03");
    take();
    // Both group numbers used before are free again, and the one freed last, 1073741825, comes
    // back first. The same holds for the neighbour ids, where 4097 is taken although 4096 is free
    // too.
    feed(multipath(true, "2001:db8:99::", 48, {{11, "2001:db8:2::3", 2}, {11, "2001:db8:2::4", 1}}));
    EXPECT_EQ(take(), "nhgroup add 1073741825 4097:2 0:1\nroute6 add 2001:db8:99:: 48 1073741825 0 1\n");
    m.replay();
    s = take();
    size_t g = s.find("nhgroup add 1073741825 4097:2 0:1\n"),
           r = s.find("route6 add 2001:db8:99:: 48 1073741825 0 1\n");
    EXPECT_NE(g, std::string::npos) << s;
    EXPECT_LT(g, r) << s;
    // The search starts one character after the first hit, so a second copy of the group command
    // would be found.
    EXPECT_EQ(s.find("nhgroup add", g + 1), std::string::npos) << s;
}

TEST_F(cpModel, ResyncRemovesWhatTheDumpNoLongerHas) {
    addr(true, 10, "192.0.2.1", 24);
    neigh(true, 10, "192.0.2.2", NUD_REACHABLE, "02:00:00:00:01:02");
    route(true, "203.0.113.0", 24, "192.0.2.2", 10);
    route(true, "198.18.0.0", 15, "192.0.2.2", 10);
    take();
    // From here to end_sync() the messages stand for the dump's answer. What exists in the model
    // and is not mentioned in between counts as gone from the kernel.
    m.begin_sync();
    // STALE instead of REACHABLE with the same MAC still confirms the entry; the state alone makes
    // no difference to the data plane.
    neigh(true, 10, "192.0.2.2", NUD_STALE, "02:00:00:00:01:02");
    route(true, "203.0.113.0", 24, "192.0.2.2", 10);
    EXPECT_EQ(take(), "") << "what the dump confirms is not sent again";
    m.end_sync();
    EXPECT_EQ(take(), "route4 del 192.0.2.1 32 0 0 1\nroute4 del 198.18.0.0 15 0 0 1\n");
}

TEST_F(cpModel, ReplayAndTapLoss) {
    addr(true, 10, "192.0.2.1", 24);
    neigh(true, 11, "198.51.100.2", NUD_REACHABLE, "02:00:00:00:02:02");
    route(true, "203.0.113.0", 24, "198.51.100.2", 11);
    take();
    m.replay();
    std::string r = take();
    // The wanted lines are searched for one by one, so this checks that they are present and
    // leaves their order open.
    for (const char *want : {"portvrf add 0 1\n", "portvrf add 1 1\n", "route4 add 203.0.113.0 24 4096 0 1\n",
                             "neigh4 add 4096 198.51.100.2", "myaddr4 add 192.0.2.1 32 0 1\n", "state 1 1\n"})
        EXPECT_NE(r.find(want), std::string::npos) << want << " missing from\n" << r;
    // A deleted TAP takes its neighbours and routes out of the model without separate messages for
    // them. What hangs on the other TAP is left alone.
    link(11, kTapMac1, 0, 1500, true);
    std::string g = take();
    EXPECT_NE(g.find("neigh4 del 4096"), std::string::npos) << g;
    EXPECT_NE(g.find("route4 del 203.0.113.0 24"), std::string::npos) << g;
    EXPECT_TRUE(m.neighs.empty());
    EXPECT_TRUE(m.routes.empty());
    EXPECT_EQ(m.addrs.size(), 1u) << "the other TAP keeps its address";
}

TEST_F(cpModel, LimitsRefuseInsteadOfGrowing) {
    // The limits are lowered to 2 and 1, so the third route and the second neighbour are the first
    // to be refused. A refusal keeps the object out of the model and raises a counter, which makes
    // the loss visible.
    cfg.maxRoutes = 2;
    cfg.maxNeighbours = 1;
    route(true, "203.0.113.0", 26, nullptr, 10);
    route(true, "203.0.113.64", 26, nullptr, 10);
    route(true, "203.0.113.128", 26, nullptr, 10);
    neigh(true, 10, "192.0.2.2", NUD_REACHABLE, "02:00:00:00:01:02");
    neigh(true, 10, "192.0.2.3", NUD_REACHABLE, "02:00:00:00:01:03");
    EXPECT_EQ(m.routes.size(), 2u);
    EXPECT_EQ(m.neighs.size(), 1u);
    EXPECT_EQ(m.refusedRoutes, 1u);
    EXPECT_EQ(m.refusedNeighbours, 1u);
}

TEST(cpNetlink, TruncatedMessagesAreRejectedOrCut) {
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    rt.rtm_dst_len = 24;
    rt.rtm_type = RTN_UNICAST;
    nlMsg msg(RTM_NEWROUTE, &rt, sizeof(rt));
    msg.ip(RTA_DST, "203.0.113.0").ip(RTA_GATEWAY, "192.0.2.2");
    routeEv e;
    ASSERT_TRUE(parse_route(msg.hdr(), e));
    EXPECT_EQ(ip_text(e.gw), "192.0.2.2");
    // The message is 16 + 12 + 8 + 8 = 44 bytes long; now it claims 40. The gateway attribute says
    // 8 bytes with 4 left, so it is skipped and the route still parses.
    msg.hdr()->nlmsg_len -= 4;  // the gateway attribute now runs past the end
    ASSERT_TRUE(parse_route(msg.hdr(), e));
    // The event object was filled with a gateway by the previous call, so this also shows that
    // parsing starts from a cleared result.
    EXPECT_EQ(e.gw.fam, 0) << "a cut attribute is not read";
    // One byte less than header and rtmsg need: without the complete fixed part there is nothing
    // to interpret, and the message is refused as a whole.
    msg.hdr()->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg) - 1);
    EXPECT_FALSE(parse_route(msg.hdr(), e));
    // An attribute claiming more than the message holds.
    nlMsg bad(RTM_NEWROUTE, &rt, sizeof(rt));
    bad.ip(RTA_DST, "203.0.113.0");
    // The first attribute begins right behind header and rtmsg, at byte 28. Its length is
    // overwritten with 200, so the destination is not read and keeps its empty value.
    reinterpret_cast<rtattr *>(bad.b.data() + NLMSG_LENGTH(sizeof(rt)))->rta_len = 200;
    ASSERT_TRUE(parse_route(bad.hdr(), e));
    EXPECT_EQ(ip_text(e.dst), "0.0.0.0");
}

TEST(cpWire, PuntedFrames) {
    uint8_t f[64]{};
    int port = -1;
    // Four bytes of port header and 14 of Ethernet header make 18, the shortest frame that is
    // accepted.
    EXPECT_EQ(punt_check(f, 17, port), PUNT_SHORT) << "one byte short of port header + Ethernet header";
    punt_header(f, 5);
    EXPECT_EQ(punt_check(f, 18, port), PUNT_OK);
    EXPECT_EQ(port, 5);
    // The top bit of the first header byte marks a sample, so such a frame is told apart from a
    // punted packet although the port number below it is unchanged.
    f[0] |= 0x80;
    EXPECT_EQ(punt_check(f, 64, port), PUNT_SAMPLE);
    // The port is written most significant byte first and overwrites all four bytes, including the
    // sample bit set above.
    punt_header(f, 0x01020304);
    EXPECT_EQ(f[0], 1);
    EXPECT_EQ(f[3], 4);
}

TEST(cpWire, NeighbourDiscoveryPolicedPerPort) {
    uint8_t arp[42]{};
    // Bytes 12 and 13 are the EtherType, 0x0806 for ARP.
    arp[12] = 0x08, arp[13] = 0x06;
    uint8_t ns[14 + 40 + 24]{};
    // After 14 bytes of Ethernet the IPv6 header starts. Its next-header field at byte 20 says 58,
    // ICMPv6, and the type at byte 14 + 40 = 54 is 135, a neighbour solicitation.
    ns[12] = 0x86, ns[13] = 0xdd, ns[14] = 0x60, ns[14 + 6] = 58, ns[54] = 135;
    uint8_t echo[sizeof(ns)];
    memcpy(echo, ns, sizeof(ns));
    // Type 128 is an echo request: the same frame otherwise, so only the ICMPv6 type can tell the
    // two apart.
    echo[54] = 128;
    EXPECT_TRUE(is_neighbour_discovery(arp, sizeof(arp)));
    EXPECT_TRUE(is_neighbour_discovery(ns, sizeof(ns)));
    EXPECT_FALSE(is_neighbour_discovery(echo, sizeof(echo)));
    // The type is at index 54, so at least 55 bytes are needed to read it.
    EXPECT_FALSE(is_neighbour_discovery(ns, 54)) << "cut before the ICMPv6 type";
    ndPolicer p;
    // Ten per second, and also the depth of the bucket: a port that has not been seen before
    // starts with ten.
    p.rate = 10;
    // A second's worth passes at once on each port; then port 0 is out, and
    // port 1 still has its own.
    int passed = 0;
    for (int i = 0; i < 100; i++) passed += nd_police(p, 0, 100.0);
    // All hundred calls carry the same time, so nothing is refilled in between: 10 pass and the
    // other 90 are counted as dropped.
    EXPECT_EQ(passed, 10);
    EXPECT_EQ(p.dropped, 90u);
    EXPECT_TRUE(nd_police(p, 1, 100.0));
    // A quarter of a second later two more on port 0; never more than the depth.
    EXPECT_TRUE(nd_police(p, 0, 100.25));
    EXPECT_TRUE(nd_police(p, 0, 100.25));
    // A quarter of a second at rate 10 adds 2.5, enough for two packets but not for a third.
    EXPECT_FALSE(nd_police(p, 0, 100.25));
    passed = 0;
    // Some 900 seconds would add about 9000, but the bucket holds no more than one second's worth,
    // so a long silence does not allow a larger burst.
    for (int i = 0; i < 100; i++) passed += nd_police(p, 0, 1000.0);
    EXPECT_EQ(passed, 10);
}

TEST(cpConfig, PortsAndErrors) {
    portConf p;
    std::string err;
    ASSERT_TRUE(parse_port("2,name=up0,mac=02:00:00:00:01:01,mtu=9000,vrf=3", p, err)) << err;
    EXPECT_EQ(p.port, 2);
    EXPECT_EQ(p.name, "up0");
    EXPECT_TRUE(p.hasMac);
    EXPECT_EQ(p.mac[5], 1);
    EXPECT_EQ(p.mtu, 9000);
    EXPECT_EQ(p.vrf, 3);
    // The same object is used again and must not keep up0 or VRF 3 from the previous call: the
    // name falls back to qx with the port number and the VRF to 1.
    ASSERT_TRUE(parse_port("7", p, err));
    EXPECT_EQ(p.name, "qx7");
    EXPECT_EQ(p.vrf, 1);
    // Each entry sits just outside a rule: port 128 follows the last valid one, the long name has
    // 16 characters where Linux allows 15, and 01:00:5e is a multicast MAC.
    struct {
        const char *spec, *why;
    } bad[] = {
        {"", "the first item must be a port number"},
        {"128", "the first item must be a port number"},
        {"1,name=a/b", "is not an interface name"},
        {"1,name=abcdefghijklmnop", "is not an interface name"},
        {"1,mac=01:00:5e:00:00:01", "is not a unicast MAC address"},
        {"1,mac=02:00:00:00:01", "is not a unicast MAC address"},
        {"1,mtu=67", "MTU '67'"},
        {"1,vrf=0", "VRF '0'"},
        {"1,colour=red", "unknown item 'colour'"},
        {"1,vrf", "is not KEY=VALUE"},
    };
    for (auto &b : bad) {
        // Cleared before each case, so that a message left over from the previous one cannot
        // satisfy the search below.
        err.clear();
        EXPECT_FALSE(parse_port(b.spec, p, err)) << b.spec;
        EXPECT_NE(err.find(b.why), std::string::npos) << b.spec << ": " << err;
    }
    vlanConf v;
    ASSERT_TRUE(parse_vlan("200,parent=0,id=100,vrf=2", v, err)) << err;
    EXPECT_EQ(v.sub, 200);
    EXPECT_EQ(v.vid, 100);
    for (const char *b :
         {"127,parent=0,id=1", "200,parent=0", "200,id=5", "200,parent=0,id=4095", "200,parent=0,id=1,x=1"})
        EXPECT_FALSE(parse_vlan(b, v, err)) << b;
    config cfg;
    EXPECT_TRUE(parse_line("  # a comment", cfg, err));
    EXPECT_TRUE(parse_line("port 0 name=qx0 mac=02:00:00:00:01:01  # uplink", cfg, err)) << err;
    EXPECT_TRUE(parse_line("table 100 vrf 2", cfg, err));
    EXPECT_TRUE(parse_line("vrfdev red vrf 3", cfg, err));
    // Table 100 was mapped by its statement, 254 is the kernel's main table and belongs to VRF 1
    // without one, and 0 means that a table is not mirrored.
    EXPECT_EQ(table_vrf(cfg, 100), 2);
    EXPECT_EQ(table_vrf(cfg, 254), 1);
    EXPECT_EQ(table_vrf(cfg, 101), 0);
    EXPECT_FALSE(parse_line("table 100 2", cfg, err));
    EXPECT_FALSE(parse_line("route 10.0.0.0/8", cfg, err));
    EXPECT_NE(err.find("unknown statement 'route'"), std::string::npos);
    // The line is accepted although port 5 does not exist: relations between statements are
    // examined by check() once everything has been read.
    EXPECT_TRUE(parse_line("vlan 300 parent=5 id=7", cfg, err));
    EXPECT_FALSE(check(cfg, err));
    EXPECT_NE(err.find("parent port 5 is not mirrored"), std::string::npos) << err;
    // The entry with the missing parent has to go, otherwise the next check would fail for the old
    // reason.
    cfg.vlans.clear();
    EXPECT_TRUE(parse_line("vlan 300 parent=0 id=7", cfg, err));
    EXPECT_TRUE(check(cfg, err)) << err;
    // Without a name of its own the subinterface is called after its parent's TAP and VLAN id,
    // here qx0 and 7.
    EXPECT_EQ(cfg.vlans[0].name, "qx0.7");
    // Each line is valid by itself; the duplicate name shows only when check() compares the ports.
    EXPECT_TRUE(parse_line("port 1 name=qx0", cfg, err));
    EXPECT_FALSE(check(cfg, err));
    EXPECT_NE(err.find("TAP name 'qx0' is given to two ports"), std::string::npos);
}

}  // namespace

TEST(cpSession, GreetingAndReportsAreRangeChecked) {
    // A real greeting, then reports: accepted, with what they announce.
    dpGreeting g;
    dpLine d;
    std::string err;
    // The second argument of the parser tells whether the greeting is over. With false, lines such
    // as portname are taken in and collected in g.
    for (const char *l : {"platform quarx/e2e", "capabilities packout punting copp", "portname 0 r0",
                          "portname 1 udp:127.0.0.1:9001,127.0.0.1:9002", "cpuport 1", "dynrange 128 1073741823",
                          "vrfrange 1 1073741823", "neirange 4096 1073741823"})
        ASSERT_TRUE(dp_parse_line(l, false, g, d, err)) << l << ": " << err;
    EXPECT_EQ(g.ports, 2);
    EXPECT_EQ(g.cpuPort, 1);
    // The line that ends the greeting. It is accepted only if the lines before it named at least
    // one port and a CPU port among them.
    ASSERT_TRUE(dp_parse_line("nomore", false, g, d, err));
    EXPECT_EQ(d.kind, DPL_NOMORE);
    // Port 130 was not named in the greeting, but a report may speak of ids beyond the physical
    // ports, such as subinterfaces.
    ASSERT_TRUE(dp_parse_line("state 130 1", true, g, d, err));
    EXPECT_EQ(d.kind, DPL_STATE);
    EXPECT_EQ(d.a, 130);
    EXPECT_EQ(d.b, 1);
    ASSERT_TRUE(dp_parse_line("stats_end 1", true, g, d, err));
    EXPECT_EQ(d.kind, DPL_STATS_END);
    ASSERT_TRUE(dp_parse_line("route4_cnt 1 192.0.2.0 24 5 500", true, g, d, err));
    EXPECT_EQ(d.kind, DPL_OTHER);

    // Each bad line after a good prefix of the greeting ("portname 0 r0")
    // or after the greeting (greeted) is refused with a message.
    struct {
        const char *line;
        bool greeted;
    } bad[] = {
        {"portname 2147483647 x", false},
        {"portname 99999999999999999999 x", false},
        {"portname -1 x", false},
        {"portname 2 x", false},
        {"portname 0 x", false},
        {"portname 1", false},
        {"portname 1x y", false},
        {"cpuport 128", false},
        {"cpuport", false},
        {"cpuport 0x1", false},
        {"dynrange 5 1", false},
        {"neirange 1", false},
        {"state 1 2", true},
        {"state 1073741824 1", true},
        {"state 1", true},
        {"state -1 0", true},
        {"stats_end abc", true},
        {"stats_end", true},
    };
    for (auto &c : bad) {
        // A new greeting for each case, because a line that changed it could make the next one
        // fail for another reason.
        dpGreeting h;
        ASSERT_TRUE(dp_parse_line("portname 0 r0", false, h, d, err));
        err.clear();
        EXPECT_FALSE(dp_parse_line(c.line, c.greeted, h, d, err)) << c.line;
        EXPECT_NE(err.find("bad line from the data plane"), std::string::npos) << c.line;
    }
    // The end of a greeting that named no port, or no CPU port among them.
    dpGreeting none;
    EXPECT_FALSE(dp_parse_line("nomore", false, none, d, err));
    dpGreeting noCpu;
    ASSERT_TRUE(dp_parse_line("portname 0 r0", false, noCpu, d, err));
    EXPECT_FALSE(dp_parse_line("nomore", false, noCpu, d, err));
    // The line itself is in range and therefore accepted, but port 1 was never named. That can be
    // judged only at the end, since more portname lines might have followed.
    ASSERT_TRUE(dp_parse_line("cpuport 1", false, noCpu, d, err));
    EXPECT_FALSE(dp_parse_line("nomore", false, noCpu, d, err));
}

// ---- what the kernel changes silently, audits, ignored objects, kept neighbours

namespace {

// The table field in the header has 8 bits, so a larger number leaves it at 0 and is carried by
// FRA_TABLE alone. The attribute is sent in both cases.
nlMsg rule_msg(int family, uint32_t prio, uint32_t table, uint8_t action = FR_ACT_TO_TBL) {
    fib_rule_hdr r{};
    r.family = (uint8_t)family;
    r.action = action;
    r.table = table < 256 ? (uint8_t)table : 0;
    nlMsg msg(RTM_NEWRULE, &r, sizeof(r));
    msg.u32(FRA_PRIORITY, prio).u32(FRA_TABLE, table);
    return msg;
}

nlMsg with_src(nlMsg msg, const char *a, int len) {
    // The prefix length belongs in the fixed header while the address is an attribute; both are
    // needed for a source selector.
    reinterpret_cast<fib_rule_hdr *>(NLMSG_DATA(msg.hdr()))->src_len = (uint8_t)len;
    // ip() returns a reference to the local message, and the move takes its buffer along instead
    // of copying it.
    return std::move(msg.ip(FRA_SRC, a));
}

}  // namespace

// Unlike the fixture's addr(), this only builds the message, so it can be handed to the classifier
// without changing the model.
static nlMsg addr_msg(int ifindex, const char *a, int plen) {
    ifaddrmsg ifa{};
    ifa.ifa_family = (uint8_t)family_of(a);
    ifa.ifa_prefixlen = (uint8_t)plen;
    ifa.ifa_index = (uint32_t)ifindex;
    nlMsg msg(RTM_NEWADDR, &ifa, sizeof(ifa));
    msg.ip(IFA_LOCAL, a);
    return msg;
}

static nlMsg link_msg(int ifindex, const char *name, int lower) {
    ifinfomsg ifi{};
    ifi.ifi_index = ifindex;
    nlMsg msg(RTM_NEWLINK, &ifi, sizeof(ifi));
    msg.attr(IFLA_IFNAME, name, strlen(name) + 1);
    // With lower 0 the attribute is left out, which describes a device that is not stacked on
    // another one.
    if (lower) msg.u32(IFLA_LINK, (uint32_t)lower);
    return msg;
}

TEST_F(cpModel, WhatIsNotMirroredIsNamed) {
    // Makes table 100 a mirrored one, in contrast to 101, which no VRF is fed from.
    cfg.tableVrf[100] = 2;
    uint16_t encapIp = LWTUNNEL_ENCAP_IP;
    uint8_t one = 1;
    // A multipath route whose second next hop has an MPLS encapsulation.
    uint8_t mp[sizeof(rtnexthop) + 8 + sizeof(rtnexthop) + 8]{};
    auto *nh = reinterpret_cast<rtnexthop *>(mp);
    nh->rtnh_len = sizeof(rtnexthop) + 8;
    nh->rtnh_ifindex = 11;
    auto *g = reinterpret_cast<rtattr *>(nh + 1);
    g->rta_type = RTA_GATEWAY;
    g->rta_len = 8;
    inet_pton(AF_INET, "198.51.100.2", g + 1);
    // Each entry is 16 bytes long, so the second begins at byte 16, found through the first one's
    // length just as a parser walks the list.
    auto *nh2 = reinterpret_cast<rtnexthop *>(mp + nh->rtnh_len);
    nh2->rtnh_len = sizeof(rtnexthop) + 8;
    nh2->rtnh_ifindex = 10;
    auto *e = reinterpret_cast<rtattr *>(nh2 + 1);
    e->rta_type = RTA_ENCAP_TYPE;
    // Four bytes of header and the 16-bit type. The entry reserves 8 bytes, so the last two are
    // padding.
    e->rta_len = 6;
    uint16_t encapMpls = LWTUNNEL_ENCAP_MPLS;
    memcpy(e + 1, &encapMpls, 2);
    rtmsg mplsRt{};
    mplsRt.rtm_family = AF_MPLS;
    mplsRt.rtm_type = RTN_UNICAST;
    mplsRt.rtm_table = RT_TABLE_MAIN;
    // The label fills the upper 20 bits of the word: 100 shifted left by 12 is 0x64000, and the
    // bottom-of-stack bit 0x100 makes it 0x64100.
    const uint8_t label100[4] = {0x00, 0x06, 0x41, 0x00};  // label 100, bottom of stack
    // A kind of -1 means the object is not reported as ignored; otherwise the last field must
    // occur in its description.
    struct {
        const char *why;
        nlMsg msg;
        int kind;
        const char *what;
    } cases[] = {
        {"the local rule", rule_msg(AF_INET, 0, RT_TABLE_LOCAL), -1, ""},
        {"the main rule", rule_msg(AF_INET, 32766, RT_TABLE_MAIN), -1, ""},
        {"the default rule", rule_msg(AF_INET, 32767, RT_TABLE_DEFAULT), -1, ""},
        {"IPv6's main rule", rule_msg(AF_INET6, 32766, RT_TABLE_MAIN), -1, ""},
        {"a VRF device's rule", std::move(rule_msg(AF_INET, 1000, 0).attr(FRA_L3MDEV, &one, 1)), -1, ""},
        {"the main rule with a mark is no default",
         std::move(rule_msg(AF_INET, 32766, RT_TABLE_MAIN).u32(FRA_FWMARK, 1)), IGN_RULE,
         "ipv4 policy rule 32766: fwmark 1 lookup 254"},
        {"main at another priority", rule_msg(AF_INET, 100, RT_TABLE_MAIN), IGN_RULE,
         "ipv4 policy rule 100: from all lookup 254"},
        {"a source rule", with_src(rule_msg(AF_INET, 100, 100), "192.0.2.0", 24), IGN_RULE,
         "ipv4 policy rule 100: from 192.0.2.0/24 lookup 100"},
        {"an IPv6 blackhole rule", with_src(rule_msg(AF_INET6, 200, 0, FR_ACT_BLACKHOLE), "2001:db8::", 32), IGN_RULE,
         "ipv6 policy rule 200: from 2001:db8::/32 blackhole"},
        {"a plain route", route_msg(true, "198.18.0.0", 24, "198.51.100.2", 11), -1, ""},
        {"the kernel's local table", route_msg(true, "192.0.2.1", 32, nullptr, 10, 0, RTN_LOCAL, RT_TABLE_LOCAL), -1,
         ""},
        {"a mirrored table", route_msg(true, "198.18.0.0", 24, "198.51.100.2", 11, 0, RTN_UNICAST, 100), -1, ""},
        {"a table nothing is fed from", route_msg(true, "198.18.0.0", 24, "198.51.100.2", 11, 0, RTN_UNICAST, 101),
         IGN_TABLE, "routes of kernel table 101, 198.18.0.0/24 table 101 first"},
        {"an IPv6 route of such a table", route_msg(true, "2001:db8::", 32, nullptr, 11, 0, RTN_UNICAST, 101),
         IGN_TABLE, "2001:db8::/32 table 101"},
        {"an encapsulation",
         std::move(route_msg(true, "198.18.1.0", 24, "198.51.100.2", 11).attr(RTA_ENCAP_TYPE, &encapIp, 2)), IGN_ENCAP,
         "routes with encap ip, 198.18.1.0/24 table 254 first"},
        {"an encapsulation in a next hop",
         std::move(route_msg(true, "198.18.2.0", 24, nullptr, 0).attr(RTA_MULTIPATH, mp, sizeof(mp))), IGN_ENCAP,
         "encap mpls"},
        {"a label route", std::move(nlMsg(RTM_NEWROUTE, &mplsRt, sizeof(mplsRt)).attr(RTA_DST, label100, 4)), IGN_MPLS,
         "MPLS routes, label 100 first"},
        {"a throw route", route_msg(true, "198.18.3.0", 24, nullptr, 0, 0, RTN_THROW), IGN_TYPE,
         "throw routes, 198.18.3.0/24 table 254 first"},
        {"a nexthop object the kernel does not describe",
         std::move(route_msg(true, "198.18.4.0", 24, nullptr, 0).u32(RTA_NH_ID, 7)), IGN_NHID,
         "198.18.4.0/24 table 254 (nhid 7)"},
        {"a nexthop object described",
         std::move(route_msg(true, "198.18.4.0", 24, "198.51.100.2", 11).u32(RTA_NH_ID, 7)), -1, ""},
        {"an unreachable route", route_msg(true, "198.18.5.0", 24, nullptr, 0, 0, RTN_UNREACHABLE), -1, ""},
        {"an address on a TAP", addr_msg(10, "192.0.2.1", 24), -1, ""},
        {"an address on another device", addr_msg(99, "203.0.113.1", 32), IGN_ADDR,
         "address 203.0.113.1/32 on ifindex 99 (not a TAP"},
        {"the loopback's own", addr_msg(1, "127.0.0.1", 8), -1, ""},
        {"IPv6's loopback", addr_msg(1, "::1", 128), -1, ""},
        {"a link-local address", addr_msg(99, "fe80::1", 64), -1, ""},
        {"a VLAN device on a TAP", link_msg(60, "qx0.5", 10), IGN_LINK, "link qx0.5 (a device on TAP ifindex 10"},
        {"a device on another device", link_msg(61, "eth0.5", 99), -1, ""},
        {"a TAP itself", link_msg(10, "qx0", 0), -1, ""},
    };
    for (auto &c : cases) {
        ignoredObj o;
        bool ignored = ignored_classify(m, c.msg.hdr(), o);
        // The kind is looked at only when the classifier returned true; -1 stands in for false, so
        // one comparison covers both results.
        EXPECT_EQ(ignored ? o.kind : -1, c.kind) << c.why;
        if (ignored) {
            EXPECT_NE(o.what.find(c.what), std::string::npos) << c.why << ": " << o.what;
        }
    }
    // An encapsulated route is the kernel's to forward even with its
    // gateway resolved: quarx would send it out bare.
    neigh(true, 11, "198.51.100.2", NUD_REACHABLE, "02:00:00:00:02:02");
    take();
    feed(std::move(route_msg(true, "198.18.1.0", 24, "198.51.100.2", 11).attr(RTA_ENCAP_TYPE, &encapIp, 2)));
    feed(std::move(route_msg(true, "198.18.2.0", 24, nullptr, 0).attr(RTA_MULTIPATH, mp, sizeof(mp))));
    EXPECT_EQ(take(), "myaddr4 add 198.18.1.0 24 0 1\nmyaddr4 add 198.18.2.0 24 0 1\n");
}

TEST_F(cpModel, IgnoredObjectsAreLoggedOnceAndCounted) {
    ignoredSet s;
    std::string line;
    // Returns true only when there is something new to log, and the text is then in line. Counting
    // happens in either case.
    auto note = [&](nlMsg &&msg, bool dump) { return ignored_note(s, m, msg.hdr(), dump, line); };
    ASSERT_TRUE(note(rule_msg(AF_INET, 100, 100), false));
    EXPECT_EQ(line,
              "not mirrored: ipv4 policy rule 100: from all lookup 100 (quarx routes by the destination in the "
              "port's VRF only)");
    EXPECT_FALSE(note(rule_msg(AF_INET, 100, 100), false)) << "named once";
    EXPECT_TRUE(note(rule_msg(AF_INET, 101, 100), false)) << "another rule is another line";
    EXPECT_FALSE(note(rule_msg(AF_INET, 32766, RT_TABLE_MAIN), false));
    // Three notes went in, but the rule with priority 100 came twice and is counted once.
    EXPECT_EQ(ignored_summary(s), "2 policy rules") << "rules are counted by what they are";
    nlMsg del = rule_msg(AF_INET, 101, 100);
    del.hdr()->nlmsg_type = RTM_DELRULE;
    // A removal is not worth a log line, but it lowers the count.
    EXPECT_FALSE(ignored_note(s, m, del.hdr(), false, line));
    EXPECT_EQ(ignored_summary(s), "1 policy rules");
    // Route events only add and take away: a replaced route counts twice ...
    note(route_msg(true, "198.18.0.0", 24, nullptr, 11, 0, RTN_UNICAST, 101), false);
    note(route_msg(true, "198.18.0.0", 24, nullptr, 11, 0, RTN_UNICAST, 101), false);
    EXPECT_EQ(ignored_summary(s), "1 policy rules, 2 routes of unmirrored tables");
    // ... until a dump makes the count exact again, and forgets a rule
    // whose delete was lost.
    note(rule_msg(AF_INET, 102, 100), false);
    // The flags say what the dump covers, first rules and then routes. Counts of covered kinds are
    // built anew from the notes up to ignored_end_dump(), so rule 102, which is not repeated,
    // disappears.
    ignored_begin_dump(s, true, true);
    note(rule_msg(AF_INET, 100, 100), true);
    note(route_msg(true, "198.18.0.0", 24, nullptr, 11, 0, RTN_UNICAST, 101), true);
    note(route_msg(true, "198.18.1.0", 24, nullptr, 11, 0, RTN_UNICAST, 101), true);
    note(route_msg(true, "198.18.2.0", 24, nullptr, 11, 0, RTN_UNICAST, 101), true);
    ignored_end_dump(s);
    EXPECT_EQ(ignored_summary(s), "1 policy rules, 3 routes of unmirrored tables");
    // A dump of the routes alone leaves the rules' count as it is.
    ignored_begin_dump(s, false, true);
    // No route was noted during this dump, so their count is 0 and the summary leaves them out.
    ignored_end_dump(s);
    EXPECT_EQ(ignored_summary(s), "1 policy rules");
}

TEST_F(cpModel, DeviceRoutesOfOneMetricLiveSideBySide) {
    route(true, "fe80::", 64, nullptr, 10, 256);
    // Same prefix and metric but another device: it does not replace the first route. Both lead to
    // the same kernel-bound entry, so only one command is expected.
    route(true, "fe80::", 64, nullptr, 11, 256);
    EXPECT_EQ(take(), "myaddr6 add fe80:: 64 0 1\n");
    route(true, "fe80::", 64, nullptr, 10, 256);
    route(true, "fe80::", 64, nullptr, 11, 256);
    EXPECT_EQ(take(), "") << "a dump of both changes nothing";
    // The delete has to match by device as well; otherwise it would take away the route of ifindex
    // 10.
    route(false, "fe80::", 64, nullptr, 11, 256);
    EXPECT_EQ(take(), "") << "the other link still has it";
    route(false, "fe80::", 64, nullptr, 10, 256);
    EXPECT_EQ(take(), "route6 del fe80:: 64 0 0 1\n");
    // A route via a gateway still replaces the one of its metric.
    neigh(true, 11, "198.51.100.2", NUD_REACHABLE, "02:00:00:00:02:02");
    route(true, "198.18.0.0", 24, nullptr, 10);
    // Prefix and metric 0 are those of the device route, which is replaced. The delete below
    // therefore ends in route4 del; had the device route been kept, the prefix would have gone
    // back to the kernel with myaddr4.
    route(true, "198.18.0.0", 24, "198.51.100.2", 11);
    take();
    route(false, "198.18.0.0", 24, "198.51.100.2", 11);
    EXPECT_EQ(take(), "route4 del 198.18.0.0 24 0 0 1\n");
}

TEST(cpSync, ChangesTheKernelFollowsWithSilentFlushes) {
    // Remembers the last known state of each link. The cases below are one sequence on the same
    // link, and each is judged against the message before it.
    linkWatch w;
    std::string why;
    auto linkMsg = [](int type, unsigned flags, int master) {
        ifinfomsg ifi{};
        ifi.ifi_index = 11;
        ifi.ifi_flags = flags;
        nlMsg msg(type, &ifi, sizeof(ifi));
        msg.attr(IFLA_IFNAME, "qx1", 4);
        if (master) msg.u32(IFLA_MASTER, (uint32_t)master);
        return msg;
    };
    // IFF_UP is the administrator's setting and IFF_RUNNING the carrier. Only a change of the
    // former has to trigger a re-read.
    const unsigned up = IFF_UP | IFF_RUNNING;
    struct {
        const char *why;
        nlMsg msg;
        bool flush;
        const char *says;
    } cases[] = {
        {"a new link has no routes", linkMsg(RTM_NEWLINK, up, 0), false, ""},
        {"nothing changed", linkMsg(RTM_NEWLINK, up, 0), false, ""},
        {"carrier lost: routes stay, marked linkdown", linkMsg(RTM_NEWLINK, IFF_UP, 0), false, ""},
        {"carrier back", linkMsg(RTM_NEWLINK, up, 0), false, ""},
        {"admin down", linkMsg(RTM_NEWLINK, 0, 0), true, "link qx1 down"},
        {"admin up", linkMsg(RTM_NEWLINK, up, 0), true, "link qx1 up"},
        {"enslaved to a VRF", linkMsg(RTM_NEWLINK, up, 50), true, "link qx1 moved to another master"},
        {"deleted", linkMsg(RTM_DELLINK, 0, 0), true, "link qx1 deleted"},
    };
    for (auto &c : cases) {
        why.clear();
        EXPECT_EQ(silent_change(w, c.msg.hdr(), why), c.flush) << c.why;
        EXPECT_EQ(why, c.says) << c.why;
    }
    // The link was deleted in the last case, so it is announced again; the texts below need its
    // name. The temporary message lives until the end of the statement, which is long enough for
    // its header pointer.
    silent_change(w, linkMsg(RTM_NEWLINK, up, 0).hdr(), why);
    ifaddrmsg ifa{};
    ifa.ifa_family = AF_INET;
    ifa.ifa_prefixlen = 24;
    ifa.ifa_index = 11;
    nlMsg del(RTM_DELADDR, &ifa, sizeof(ifa));
    del.ip(IFA_LOCAL, "198.51.100.1");
    EXPECT_TRUE(silent_change(w, del.hdr(), why));
    EXPECT_EQ(why, "address 198.51.100.1/24 removed from qx1");
    // The same bytes as an addition: a new address takes no routes away.
    del.hdr()->nlmsg_type = RTM_NEWADDR;
    EXPECT_FALSE(silent_change(w, del.hdr(), why));
    // A nexthop object that routes use takes them along when deleted.
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    rt.rtm_dst_len = 24;
    rt.rtm_type = RTN_UNICAST;
    nlMsg viaObject(RTM_NEWROUTE, &rt, sizeof(rt));
    viaObject.ip(RTA_DST, "198.18.0.0").u32(RTA_NH_ID, 7);
    EXPECT_FALSE(silent_change(w, viaObject.hdr(), why));
    auto nhDel = [](uint32_t id) {
        nhmsg nh{};
        nh.nh_family = AF_INET;
        nlMsg msg(RTM_DELNEXTHOP, &nh, sizeof(nh));
        msg.u32(NHA_ID, id);
        return msg;
    };
    // Only ids seen in a route are remembered, so deleting an unused nexthop object does not cause
    // a re-read.
    EXPECT_FALSE(silent_change(w, nhDel(8).hdr(), why)) << "no route was seen to use it";
    ASSERT_TRUE(silent_change(w, nhDel(7).hdr(), why));
    EXPECT_EQ(why, "nexthop 7 deleted");
    EXPECT_FALSE(silent_change(w, nhDel(7).hdr(), why)) << "gone already";
}

// An address, a neighbour and two routes; messages from here on go through
// the dump accounting.
struct cpSynced : cpModel {
    // The three records that a sync works with: the ignored objects, the tally of the run in
    // progress and the totals that add up over several runs.
    ignoredSet ign;
    syncTally t;
    syncTotals tot;
    // Sets tally last, so that the starting state goes in through plain rtnl_apply and does not
    // pass through the accounting.
    void synced() {
        addr(true, 11, "198.51.100.1", 24);
        neigh(true, 11, "198.51.100.2", NUD_REACHABLE, "02:00:00:00:02:02");
        route(true, "198.18.0.0", 24, "198.51.100.2", 11);
        route(true, "198.18.1.0", 24, nullptr, 0, 0, RTN_BLACKHOLE);
        take();
        tally = &t;
    }
};

TEST_F(cpSynced, RouteRereadRemovesWhatTheKernelFlushedAndSaysSo) {
    synced();
    // The false limits the run to routes. Addresses, neighbours and links may then be missing from
    // the answer without being taken for lost.
    sync_begin(m, ign, t, false, SYNC_REREAD, "link qx1 down");
    fromDump = true;
    route(true, "198.18.1.0", 24, nullptr, 0, 0, RTN_BLACKHOLE);  // still there
    fromDump = false;
    // The route is not in the dump, because it was added while that was being read. It must
    // survive the end of the sync and is normal news, not a repaired difference.
    route(true, "198.18.2.0", 24, nullptr, 0, 0, RTN_BLACKHOLE);  // an event meanwhile: no difference
    take();
    EXPECT_EQ(sync_end(m, ign, t, tot),
              "routes re-read (link qx1 down): 1 differences from the kernel repaired (1 since start): "
              "route4 del 198.18.0.0 24 0 0 1");
    EXPECT_EQ(take(), "route4 del 198.18.0.0 24 0 0 1\n");
    EXPECT_EQ(m.addrs.size(), 1u) << "a route re-read leaves addresses alone";
    EXPECT_EQ(m.neighs.size(), 1u) << "and neighbours";
    EXPECT_EQ(m.routes.size(), 2u);
    EXPECT_EQ(tot.rereads, 1u);
    // A deleted VRF device takes its table's routes out of quarx even where
    // the kernel keeps the table: nothing feeds the VRF any more.
    cfg.vrfDevs["red"] = 3;
    vrfdev("red", 10, false);
    route(true, "203.0.113.0", 24, nullptr, 0, 0, RTN_BLACKHOLE, 10);
    take();
    linkWatch w;
    std::string why;
    // The watcher must have seen the device before it is deleted, since the reason handed to the
    // re-read names it.
    silent_change(w, vrfdev_msg("red", 10, false).hdr(), why);
    ASSERT_TRUE(silent_change(w, vrfdev_msg("red", 10, true).hdr(), why));
    vrfdev("red", 10, true);
    sync_begin(m, ign, t, false, SYNC_REREAD, why);
    fromDump = true;
    route(true, "198.18.1.0", 24, nullptr, 0, 0, RTN_BLACKHOLE);
    route(true, "198.18.2.0", 24, nullptr, 0, 0, RTN_BLACKHOLE);
    // The kernel still reports the route, but table 10 no longer leads to a VRF. The message
    // therefore does not confirm the entry in VRF 3, which is removed as unconfirmed.
    route(true, "203.0.113.0", 24, nullptr, 0, 0, RTN_BLACKHOLE, 10);
    EXPECT_EQ(sync_end(m, ign, t, tot),
              "routes re-read (link red deleted): 1 differences from the kernel repaired (2 since start): "
              "route4 del 203.0.113.0 24 0 0 3");
}

TEST_F(cpSynced, AuditRepairsAndCountsEveryDifference) {
    synced();
    auto audit = [&](bool drift) {
        sync_begin(m, ign, t, true, SYNC_AUDIT, "every 60 s");
        fromDump = true;
        link(10, kTapMac0, IFF_UP, 1500);
        link(11, kTapMac1, IFF_UP, 1500);
        addr(true, 11, "198.51.100.1", 24);
        neigh(true, 11, "198.51.100.2", NUD_STALE, drift ? "02:00:00:00:02:03" : "02:00:00:00:02:02");
        route(true, "198.18.0.0", 24, "198.51.100.2", 11);
        if (!drift) route(true, "198.18.1.0", 24, nullptr, 0, 0, RTN_BLACKHOLE);
        route(true, "198.18.2.0", 24, nullptr, 0, 0, RTN_BLACKHOLE);
        fromDump = false;
        return sync_end(m, ign, t, tot);
    };
    // The kernel moved a neighbour, lost a route and gained one, unheard.
    std::string line = audit(true);
    // A search backwards limited to position 0 succeeds only if the line starts with this text;
    // the order of the remaining repairs is left open.
    EXPECT_EQ(line.rfind("audit (every 60 s): 3 differences from the kernel repaired (3 since start): neigh4 add 4096 "
                         "198.51.100.2 02:00:00:00:02:03",
                         0),
              0u)
        << line;
    EXPECT_NE(line.find("droproute4 add 198.18.2.0 24 1"), std::string::npos) << line;
    EXPECT_NE(line.find("route4 del 198.18.1.0 24 0 0 1"), std::string::npos) << line;
    take();
    route(true, "198.18.1.0", 24, nullptr, 0, 0, RTN_BLACKHOLE);
    neigh(true, 11, "198.51.100.2", NUD_REACHABLE, "02:00:00:00:02:02");
    take();
    EXPECT_EQ(audit(false), "") << "an audit that finds nothing says nothing";
    EXPECT_EQ(take(), "");
    // The silent run is counted too, while the number of differences stays at 3.
    EXPECT_EQ(tot.audits, 2u);
    EXPECT_EQ(tot.auditDifferences, 3u);
}

TEST_F(cpModel, NeighboursInUseAreMarkedUsedWhenStale) {
    neighKeeper k;
    neighUse u{};
    std::vector<neighUse> uses;
    // The model is updated first, because the keeper looks the neighbour up there to find the id
    // under which the counters are reported.
    auto event = [&](uint16_t state, bool del = false) {
        neigh(!del, 11, "198.51.100.2", state, "02:00:00:00:02:02");
        neighEv e;
        e.del = del;
        e.ifindex = 11;
        ip_parse("198.51.100.2", e.a);
        e.state = state;
        return keep_on_neigh(k, m, e, u);
    };
    auto report = [&](const char *line) {
        uses.clear();
        EXPECT_TRUE(keep_on_report(k, line, uses)) << line;
        return uses.size();
    };
    EXPECT_FALSE(event(NUD_REACHABLE));
    // There are no counters yet for a new neighbour, so it gets the benefit of the doubt. The true
    // result means a request is due, and u says for which entry.
    ASSERT_TRUE(event(NUD_STALE)) << "a new neighbour is taken as used";
    EXPECT_EQ(u.ifindex, 11);
    EXPECT_EQ(ip_text(u.a), "198.51.100.2");
    EXPECT_EQ(report("neigh_cnt 4096 5 500"), 1u) << "traffic, and the entry is still STALE";
    // The counters are totals, so use shows in their growth: 5 after 5 is none, while 9 after 5
    // further down is traffic.
    EXPECT_EQ(report("neigh_cnt 4096 5 500"), 0u) << "no traffic since";
    EXPECT_FALSE(event(NUD_STALE)) << "not used: the kernel may let it be";
    EXPECT_EQ(report("neigh_cnt 4096 9 900"), 1u) << "traffic again";
    EXPECT_FALSE(event(NUD_DELAY));
    // The counter grew from 9 to 12, but a request is wanted only in state STALE; in DELAY the
    // kernel is about to probe the neighbour by itself.
    EXPECT_EQ(report("neigh_cnt 4096 12 1200"), 0u) << "used, but the kernel is already on it";
    EXPECT_FALSE(event(NUD_PERMANENT)) << "NTF_USE would strip PERMANENT";
    EXPECT_EQ(report("neigh_cnt 4096 20 2000"), 0u);
    // The model drops a failed neighbour, and the keeper's entry must go too: its id may be given
    // to another address later.
    EXPECT_FALSE(event(NUD_FAILED));
    EXPECT_TRUE(k.byId.empty()) << "quarx no longer has it";
    EXPECT_EQ(report("neigh_cnt 4096 30 3000"), 0u) << "an unknown id";
    EXPECT_FALSE(keep_on_report(k, "state 1 1", uses));
    // The request: the entry is marked used, never created.
    uint8_t buf[128];
    size_t n = keep_request(u, buf, sizeof(buf), 7);
    ASSERT_GT(n, 0u);
    auto *h = reinterpret_cast<nlmsghdr *>(buf);
    EXPECT_EQ(h->nlmsg_type, RTM_NEWNEIGH);
    // Without the create flag a neighbour that the kernel has removed in the meantime is not
    // brought back by the request.
    EXPECT_EQ(h->nlmsg_flags & NLM_F_CREATE, 0);
    auto *nd = static_cast<ndmsg *>(NLMSG_DATA(h));
    EXPECT_EQ(nd->ndm_flags, NTF_USE);
    EXPECT_EQ(nd->ndm_ifindex, 11);
    neighEv back;
    // Parsing the request with the normal parser shows that address and interface are where a
    // receiver expects them.
    ASSERT_TRUE(parse_neigh(h, back));
    EXPECT_EQ(ip_text(back.a), "198.51.100.2");
    // Header and ndmsg alone need 16 + 12 = 28 bytes, so 20 cannot hold even a request without the
    // address.
    EXPECT_EQ(keep_request(u, buf, 20, 7), 0u) << "too small a buffer";
}

TEST_F(cpModel, AuditComparesTheModelWithWhatQuarxWasTold) {
    sentState s;
    // From here on each command is also recorded in s. The ports were set up earlier, in SetUp(),
    // which is why the replay follows at once: without it the record would lack them.
    m.sent = &s;
    m.replay();  // the ports, and what every VRF holds for the kernel
    // The order gives the neighbours 4096, 4097 and 4098; the faults below pick their victims by
    // these ids.
    addr(true, 11, "198.51.100.1", 24);
    neigh(true, 11, "198.51.100.2", NUD_REACHABLE, "02:00:00:00:02:02");
    neigh(true, 10, "192.0.2.2", NUD_REACHABLE, "02:00:00:00:01:02");
    neigh(true, 10, "fe80::2", NUD_REACHABLE, "02:00:00:00:01:02");
    route(true, "198.18.0.0", 24, "198.51.100.2", 11);
    route(true, "198.18.1.0", 24, nullptr, 0, 0, RTN_BLACKHOLE);
    route(true, "198.51.100.0", 24, nullptr, 11);
    take();
    EXPECT_EQ(sent_audit(m, s).differences, 0u) << "what was sent is what the model holds";
    EXPECT_EQ(take(), "");
    // Faults of the kind an audit is there for: the model changed without
    // a command (a route dropped, a neighbour moved, an address gained,
    // a neighbour forgotten), and a command quarx never got.
    prefixKey gone{};
    for (auto &[k, r] : m.routes)
        if (k.len == 24 && k.a[2] == 0) gone = k;  // 198.18.0.0/24
    // Erased after the loop, since removing an element while iterating over it would invalidate
    // the loop's iterator. The neighbour and prefix loops below leave with break for the same
    // reason.
    m.routes.erase(gone);
    for (auto &[k, v] : m.neighs)
        if (v.id == 4096) v.mac[5] = 0x99;
    prefixKey mine{};
    mine.vrf = 1;
    mine.fam = 4;
    mine.len = 32;
    inet_pton(AF_INET, "198.51.100.9", mine.a);
    // Written directly into the model and not through addr(), so no command is sent and the audit
    // has something to find.
    m.own[mine] = 1;
    for (auto it = m.neighs.begin(); it != m.neighs.end(); ++it)
        if (it->second.id == 4097) {
            m.neighs.erase(it);
            break;
        }
    for (auto it = s.prefixes.begin(); it != s.prefixes.end(); ++it)
        if (it->first.len == 24 && it->first.a[2] == 1) {  // 198.18.1.0/24
            s.prefixes.erase(it);
            break;
        }
    // Compares both directions: what the model has and the record lacks is sent, and what only the
    // record has is deleted. The commands go to the same output as usual.
    sentDiff d = sent_audit(m, s);
    std::string repaired = take();
    // The forgotten neighbour counts twice: its host route and its entry.
    EXPECT_EQ(d.differences, 6u) << repaired;
    for (const char *want : {"route4 del 198.18.0.0 24 0 0 1\n", "neigh4 add 4096 198.51.100.2 02:00:00:00:02:99",
                             "myaddr4 add 198.51.100.9 32 0 1\n", "route4 del 192.0.2.2 32 0 0 1\n",
                             "neigh4 del 4097 192.0.2.2", "droproute4 add 198.18.1.0 24 1\n"})
        EXPECT_NE(repaired.find(want), std::string::npos) << want << " missing from\n" << repaired;
    // The repairs are recorded like other commands, so a second audit compares equal and does not
    // send them again.
    EXPECT_EQ(sent_audit(m, s).differences, 0u) << "repaired for good";
    EXPECT_EQ(take(), "");
    // A new data plane starts from nothing: the replay is what it was told.
    m.replay();
    take();
    EXPECT_EQ(sent_audit(m, s).differences, 0u);
}
