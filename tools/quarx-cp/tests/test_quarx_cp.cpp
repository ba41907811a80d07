// quarx-cp's translation of kernel state into data-plane commands, fed with
// rtnetlink messages built byte by byte as the kernel sends them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <sstream>

#include "config.h"
#include "model.h"
#include "rtnl.h"
#include "wire.h"

using namespace cp;

namespace {

struct nlMsg {
    std::vector<uint8_t> b;
    nlMsg(int type, const void *fixed, size_t n) {
        b.resize(NLMSG_LENGTH(n));
        memcpy(b.data() + NLMSG_HDRLEN, fixed, n);
        b.resize(NLMSG_ALIGN(b.size()));
        hdr()->nlmsg_type = (uint16_t)type;
        hdr()->nlmsg_len = (uint32_t)b.size();
    }
    nlMsg &attr(int type, const void *p, size_t n) {
        size_t at = b.size();
        b.resize(at + RTA_ALIGN(RTA_LENGTH(n)));
        auto *a = reinterpret_cast<rtattr *>(b.data() + at);
        a->rta_type = (uint16_t)type;
        a->rta_len = (uint16_t)RTA_LENGTH(n);
        memcpy(b.data() + at + RTA_LENGTH(0), p, n);
        hdr()->nlmsg_len = (uint32_t)b.size();
        return *this;
    }
    nlMsg &u32(int type, uint32_t v) { return attr(type, &v, 4); }
    nlMsg &ip(int type, const char *text) {
        ipAddr a;
        ip_parse(text, a);
        return attr(type, a.b, a.fam == 4 ? 4 : 16);
    }
    nlmsghdr *hdr() { return reinterpret_cast<nlmsghdr *>(b.data()); }
};

int family_of(const char *text) { return strchr(text, ':') ? AF_INET6 : AF_INET; }

const uint8_t kTapMac0[6] = {2, 0, 0, 0, 1, 1};
const uint8_t kTapMac1[6] = {2, 0, 0, 0, 2, 1};

// Two TAPs: port 0 is ifindex 10, port 1 ifindex 11, both in VRF 1;
// ifindex 99 is some other device of the kernel.
struct cpModel : ::testing::Test {
    config cfg;
    model m;
    std::string out;

    void SetUp() override {
        m.cfg = &cfg;
        m.out = &out;
        m.add_tap(0, 1);
        m.add_tap(1, 1);
        m.taps[0].ifindex = 10;
        m.taps[1].ifindex = 11;
        link(10, kTapMac0, IFF_UP, 1500);
        link(11, kTapMac1, IFF_UP, 1500);
        out.clear();
    }
    void feed(nlMsg &&msg) { rtnl_apply(m, msg.hdr(), nullptr); }
    std::string take() {
        std::string s = out;
        out.clear();
        return s;
    }
    void link(int ifindex, const uint8_t mac[6], unsigned flags, uint32_t mtu, bool del = false) {
        ifinfomsg ifi{};
        ifi.ifi_index = ifindex;
        ifi.ifi_flags = flags;
        feed(std::move(nlMsg(del ? RTM_DELLINK : RTM_NEWLINK, &ifi, sizeof(ifi)).attr(IFLA_ADDRESS, mac, 6).u32(IFLA_MTU, mtu)));
    }
    void addr(bool add, int ifindex, const char *a, int plen) {
        ifaddrmsg ifa{};
        ifa.ifa_family = (uint8_t)family_of(a);
        ifa.ifa_prefixlen = (uint8_t)plen;
        ifa.ifa_index = (uint32_t)ifindex;
        feed(std::move(nlMsg(add ? RTM_NEWADDR : RTM_DELADDR, &ifa, sizeof(ifa)).ip(IFA_LOCAL, a).ip(IFA_ADDRESS, a)));
    }
    void neigh(bool add, int ifindex, const char *a, uint16_t state, const char *mac) {
        ndmsg nd{};
        nd.ndm_family = (uint8_t)family_of(a);
        nd.ndm_ifindex = ifindex;
        nd.ndm_state = state;
        nlMsg msg(add ? RTM_NEWNEIGH : RTM_DELNEIGH, &nd, sizeof(nd));
        msg.ip(NDA_DST, a);
        if (mac) {
            uint8_t b[6];
            parse_mac(mac, b);
            msg.attr(NDA_LLADDR, b, 6);
        }
        feed(std::move(msg));
    }
    // gw may be null (connected route); type defaults to unicast.
    void route(bool add, const char *dst, int len, const char *gw, int oif, uint32_t metric = 0,
               int type = RTN_UNICAST, uint32_t table = RT_TABLE_MAIN) {
        rtmsg rt{};
        rt.rtm_family = (uint8_t)family_of(dst);
        rt.rtm_dst_len = (uint8_t)len;
        rt.rtm_table = RT_TABLE_MAIN;
        rt.rtm_type = (uint8_t)type;
        nlMsg msg(add ? RTM_NEWROUTE : RTM_DELROUTE, &rt, sizeof(rt));
        msg.u32(RTA_TABLE, table);
        if (len > 0) msg.ip(RTA_DST, dst);
        if (gw) msg.ip(RTA_GATEWAY, gw);
        if (oif) msg.u32(RTA_OIF, (uint32_t)oif);
        msg.u32(RTA_PRIORITY, metric);
        feed(std::move(msg));
    }
};

TEST_F(cpModel, FirstLinkMessageSetsThePortUpAndChangesFollowTheTap) {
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
    link(10, kTapMac0, IFF_UP, 9000);
    EXPECT_EQ(take(), "state 0 1\nmtu 0 9000\npmtud4out add 0 9000\npmtud6out add 0 9000\n");
    link(99, kTapMac0, 0, 1280);
    EXPECT_EQ(take(), "") << "not one of our TAPs";
}

TEST_F(cpModel, SubinterfacesAreVlansOfTheirParentWithoutPortCommands) {
    m.add_tap(200, 2, 0, 100);
    m.taps[2].ifindex = 12;
    link(12, kTapMac0, 0, 1500);
    link(12, kTapMac0, IFF_UP, 1500);
    EXPECT_EQ(take(),
              "portvlan add 200 0 100\nportvrf add 200 2\n"
              "myaddr4 add 224.0.0.0 4 0 2\nmyaddr4 add 255.255.255.255 32 0 2\nmyaddr6 add ff00:: 8 0 2\n"
              "pmtud4out add 200 1500\npmtud6out add 200 1500\n");
    link(12, kTapMac0, 0, 1400);
    EXPECT_EQ(take(), "pmtud4out add 200 1400\npmtud6out add 200 1400\n") << "state and mtu are the parent's";
    neigh(true, 12, "203.0.113.2", NUD_REACHABLE, "02:00:00:00:03:02");
    EXPECT_EQ(take(), "neigh4 add 4096 203.0.113.2 02:00:00:00:03:02 2 02:00:00:00:01:01 200\n");
}

TEST_F(cpModel, AddressesAndConnectedPrefixesReachTheKernel) {
    addr(true, 10, "192.0.2.1", 24);
    route(true, "192.0.2.0", 24, nullptr, 10);
    addr(true, 11, "2001:db8:2::1", 64);
    route(true, "2001:db8:2::", 64, nullptr, 11, 256);
    addr(true, 99, "203.0.113.1", 24);  // not a TAP
    EXPECT_EQ(take(),
              "myaddr4 add 192.0.2.1 32 0 1\nmyaddr4 add 192.0.2.0 24 0 1\n"
              "myaddr6 add 2001:db8:2::1 128 0 1\nmyaddr6 add 2001:db8:2:: 64 0 1\n");
    addr(false, 10, "192.0.2.1", 24);
    route(false, "192.0.2.0", 24, nullptr, 10);
    EXPECT_EQ(take(), "route4 del 192.0.2.1 32 0 0 1\nroute4 del 192.0.2.0 24 0 0 1\n");
}

TEST_F(cpModel, NeighbourIdsAreStablePerAddressAndReused) {
    neigh(true, 10, "192.0.2.2", NUD_INCOMPLETE, nullptr);
    EXPECT_EQ(take(), "") << "not resolved yet";
    neigh(true, 10, "192.0.2.2", NUD_REACHABLE, "02:00:00:00:01:02");
    EXPECT_EQ(take(), "neigh4 add 4096 192.0.2.2 02:00:00:00:01:02 1 02:00:00:00:01:01 0\n");
    neigh(true, 10, "192.0.2.2", NUD_STALE, "02:00:00:00:01:02");
    EXPECT_EQ(take(), "") << "REACHABLE -> STALE keeps the same next hop";
    neigh(true, 11, "2001:db8:2::2", NUD_PERMANENT, "02:00:00:00:02:02");
    EXPECT_EQ(take(), "neigh6 add 4097 2001:db8:2::2 02:00:00:00:02:02 1 02:00:00:00:02:01 1\n");
    neigh(true, 10, "192.0.2.2", NUD_REACHABLE, "02:00:00:00:01:09");
    EXPECT_EQ(take(), "neigh4 add 4096 192.0.2.2 02:00:00:00:01:09 1 02:00:00:00:01:01 0\n") << "new MAC, same id";
    neigh(true, 10, "192.0.2.2", NUD_FAILED, nullptr);
    EXPECT_EQ(take(), "neigh4 del 4096 192.0.2.2 02:00:00:00:01:09 1 02:00:00:00:01:01 0\nroute4 del 192.0.2.2 32 0 0 1\n");
    neigh(true, 10, "192.0.2.3", NUD_REACHABLE, "02:00:00:00:01:03");
    EXPECT_EQ(take(), "neigh4 add 4096 192.0.2.3 02:00:00:00:01:03 1 02:00:00:00:01:01 0\n") << "a freed id is reused";
    neigh(true, 10, "224.0.0.5", NUD_REACHABLE, "01:00:5e:00:00:05");
    neigh(true, 99, "198.51.100.9", NUD_REACHABLE, "02:00:00:00:09:09");
    EXPECT_EQ(take(), "") << "multicast and foreign devices are not neighbours";
}

TEST_F(cpModel, RouteViaGatewayFollowsItsResolution) {
    route(true, "203.0.113.0", 24, "198.51.100.2", 11);
    EXPECT_EQ(take(), "myaddr4 add 203.0.113.0 24 0 1\n") << "unresolved: the kernel forwards and resolves";
    neigh(true, 11, "198.51.100.2", NUD_REACHABLE, "02:00:00:00:02:02");
    EXPECT_EQ(take(),
              "neigh4 add 4096 198.51.100.2 02:00:00:00:02:02 1 02:00:00:00:02:01 1\n"
              "route4 add 203.0.113.0 24 4096 0 1\n");
    route(true, "0.0.0.0", 0, "198.51.100.2", 11);
    EXPECT_EQ(take(), "route4 add 0.0.0.0 0 4096 0 1\n");
    neigh(false, 11, "198.51.100.2", 0, nullptr);
    std::string s = take();
    EXPECT_NE(s.find("neigh4 del 4096 198.51.100.2"), std::string::npos);
    EXPECT_NE(s.find("myaddr4 add 203.0.113.0 24 0 1\n"), std::string::npos);
    EXPECT_NE(s.find("myaddr4 add 0.0.0.0 0 0 1\n"), std::string::npos);
    route(false, "203.0.113.0", 24, "198.51.100.2", 11);
    EXPECT_EQ(take(), "route4 del 203.0.113.0 24 0 0 1\n");
}

TEST_F(cpModel, RouteTypesAndTables) {
    route(true, "203.0.113.0", 25, nullptr, 0, 0, RTN_BLACKHOLE);
    route(true, "2001:db8:66::", 48, nullptr, 0, 0, RTN_BLACKHOLE);
    route(true, "203.0.113.128", 25, nullptr, 0, 0, RTN_UNREACHABLE);
    route(true, "198.18.0.0", 15, "192.0.2.9", 99);  // out of a device quarx does not have
    route(true, "203.0.113.7", 32, nullptr, 10, 0, RTN_LOCAL, RT_TABLE_LOCAL);
    route(true, "198.51.100.0", 24, nullptr, 10, 0, RTN_UNICAST, 100);  // table not mirrored
    EXPECT_EQ(take(),
              "droproute4 add 203.0.113.0 25 1\ndroproute6 add 2001:db8:66:: 48 1\n"
              "myaddr4 add 203.0.113.128 25 0 1\nmyaddr4 add 198.18.0.0 15 0 1\n");
    cfg.tableVrf[100] = 5;
    route(true, "198.51.100.0", 24, nullptr, 10, 0, RTN_UNICAST, 100);
    EXPECT_EQ(take(), "myaddr4 add 198.51.100.0 24 0 5\n");
}

TEST_F(cpModel, LinuxVrfDeviceTablesFeedTheirConfiguredVrf) {
    cfg.vrfDevs["red"] = 3;
    auto vrfdev = [&](const char *name, uint32_t table, bool del) {
        ifinfomsg ifi{};
        ifi.ifi_index = 50;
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
        feed(std::move(nlMsg(del ? RTM_DELLINK : RTM_NEWLINK, &ifi, sizeof(ifi))
                           .attr(IFLA_IFNAME, name, strlen(name) + 1)
                           .attr(IFLA_LINKINFO, info, 20)));
    };
    vrfdev("blue", 11, false);  // not configured
    vrfdev("red", 10, false);
    route(true, "203.0.113.0", 24, nullptr, 0, 0, RTN_BLACKHOLE, 10);
    route(true, "198.51.100.0", 24, nullptr, 0, 0, RTN_BLACKHOLE, 11);
    EXPECT_EQ(take(), "droproute4 add 203.0.113.0 24 3\n");
    vrfdev("red", 10, true);
    route(true, "192.0.2.0", 24, nullptr, 0, 0, RTN_BLACKHOLE, 10);
    EXPECT_EQ(take(), "") << "the device is gone";
}

TEST_F(cpModel, LowestMetricWinsAndTheNextTakesOver) {
    neigh(true, 10, "192.0.2.2", NUD_REACHABLE, "02:00:00:00:01:02");
    neigh(true, 11, "198.51.100.2", NUD_REACHABLE, "02:00:00:00:02:02");
    take();
    route(true, "203.0.113.0", 24, "198.51.100.2", 11, 20);
    route(true, "203.0.113.0", 24, "192.0.2.2", 10, 10);
    route(true, "203.0.113.0", 24, "198.51.100.2", 11, 30);  // behind the best: silent
    EXPECT_EQ(take(), "route4 add 203.0.113.0 24 4097 0 1\nroute4 add 203.0.113.0 24 4096 0 1\n");
    route(false, "203.0.113.0", 24, "192.0.2.2", 10, 10);
    EXPECT_EQ(take(), "route4 add 203.0.113.0 24 4097 0 1\n");
    route(true, "203.0.113.0", 24, "192.0.2.2", 10, 20);  // replaces the metric-20 route
    EXPECT_EQ(take(), "route4 add 203.0.113.0 24 4096 0 1\n");
}

TEST_F(cpModel, HostPrefixClaimsRankAddressNeighbourRoute) {
    route(true, "192.0.2.50", 32, nullptr, 0, 0, RTN_BLACKHOLE);
    neigh(true, 10, "192.0.2.50", NUD_REACHABLE, "02:00:00:00:01:50");
    addr(true, 10, "192.0.2.50", 24);
    EXPECT_EQ(take(),
              "droproute4 add 192.0.2.50 32 1\n"
              "neigh4 add 4096 192.0.2.50 02:00:00:00:01:50 1 02:00:00:00:01:01 0\n"
              "myaddr4 add 192.0.2.50 32 0 1\n");
    neigh(true, 10, "192.0.2.50", NUD_REACHABLE, "02:00:00:00:01:51");
    EXPECT_EQ(take(),
              "neigh4 add 4096 192.0.2.50 02:00:00:00:01:51 1 02:00:00:00:01:01 0\nmyaddr4 add 192.0.2.50 32 0 1\n")
        << "the address stays on top";
    addr(false, 10, "192.0.2.50", 24);
    EXPECT_EQ(take(), "neigh4 add 4096 192.0.2.50 02:00:00:00:01:51 1 02:00:00:00:01:01 0\n");
    neigh(false, 10, "192.0.2.50", 0, nullptr);
    EXPECT_EQ(take(), "neigh4 del 4096 192.0.2.50 02:00:00:00:01:51 1 02:00:00:00:01:01 0\n"
                      "droproute4 add 192.0.2.50 32 1\n");
}

TEST_F(cpModel, LinkLocalGatewaysAreKeyedByTheirLink) {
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
        mp.resize(at + sizeof(rtnexthop) + RTA_LENGTH(alen));
        auto *nh = reinterpret_cast<rtnexthop *>(mp.data() + at);
        nh->rtnh_len = (unsigned short)(sizeof(rtnexthop) + RTA_LENGTH(alen));
        nh->rtnh_ifindex = h.oif;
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
    const std::vector<hop> two = {{11, "198.51.100.3", 1}, {10, "192.0.2.3", 3}};
    // The unresolved gateway's share goes to the kernel (member 0).
    feed(multipath(true, "203.0.113.0", 24, two));
    EXPECT_EQ(take(), "nhgroup add 1073741824 0:3 4096:1\nroute4 add 203.0.113.0 24 1073741824 0 1\n");
    neigh(true, 10, "192.0.2.3", NUD_REACHABLE, "02:00:00:00:01:03");
    EXPECT_EQ(take(),
              "neigh4 add 4097 192.0.2.3 02:00:00:00:01:03 1 02:00:00:00:01:01 0\n"
              "nhgroup add 1073741824 4097:3 4096:1\nroute4 add 203.0.113.0 24 1073741824 0 1\n");
    // The same next hops in another order: the same group.
    feed(multipath(true, "198.18.0.0", 15, {two[1], two[0]}));
    EXPECT_EQ(take(), "route4 add 198.18.0.0 15 1073741824 0 1\n");
    // A gateway that fails hands its share to the kernel, in the same group.
    neigh(false, 11, "198.51.100.3", 0, nullptr);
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
    EXPECT_EQ(take(), "route4 del 203.0.113.0 24 0 0 1\nnhgroup del 1073741824\n");
    // Its next hops change again: the route keeps its own group (no other
    // route shares it), so the flows of the hop that stays stay with it.
    feed(multipath(true, "198.18.0.0", 15, {{10, "192.0.2.3", 1}, {11, "198.51.100.5", 2}}));
    EXPECT_EQ(take(), "nhgroup add 1073741825 4097:1 0:2\nroute4 add 198.18.0.0 15 1073741825 0 1\n");
    // No resolved gateway at all: the kernel takes the prefix.
    neigh(false, 10, "192.0.2.3", 0, nullptr);
    s = take();
    EXPECT_NE(s.find("myaddr4 add 198.18.0.0 15 0 1\nnhgroup del 1073741825\n"), std::string::npos) << s;
    // IPv6 (the freed id 4097 again), and a replay sends each group once before its routes.
    neigh(true, 11, "2001:db8:2::3", NUD_REACHABLE, "02:00:00:00:02:03");
    take();
    feed(multipath(true, "2001:db8:99::", 48, {{11, "2001:db8:2::3", 2}, {11, "2001:db8:2::4", 1}}));
    EXPECT_EQ(take(), "nhgroup add 1073741825 4097:2 0:1\nroute6 add 2001:db8:99:: 48 1073741825 0 1\n");
    m.replay();
    s = take();
    size_t g = s.find("nhgroup add 1073741825 4097:2 0:1\n"), r = s.find("route6 add 2001:db8:99:: 48 1073741825 0 1\n");
    EXPECT_NE(g, std::string::npos) << s;
    EXPECT_LT(g, r) << s;
    EXPECT_EQ(s.find("nhgroup add", g + 1), std::string::npos) << s;
}

TEST_F(cpModel, ResyncRemovesWhatTheDumpNoLongerHas) {
    addr(true, 10, "192.0.2.1", 24);
    neigh(true, 10, "192.0.2.2", NUD_REACHABLE, "02:00:00:00:01:02");
    route(true, "203.0.113.0", 24, "192.0.2.2", 10);
    route(true, "198.18.0.0", 15, "192.0.2.2", 10);
    take();
    m.begin_sync();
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
    for (const char *want : {"portvrf add 0 1\n", "portvrf add 1 1\n", "route4 add 203.0.113.0 24 4096 0 1\n",
                             "neigh4 add 4096 198.51.100.2", "myaddr4 add 192.0.2.1 32 0 1\n", "state 1 1\n"})
        EXPECT_NE(r.find(want), std::string::npos) << want << " missing from\n" << r;
    link(11, kTapMac1, 0, 1500, true);
    std::string g = take();
    EXPECT_NE(g.find("neigh4 del 4096"), std::string::npos) << g;
    EXPECT_NE(g.find("route4 del 203.0.113.0 24"), std::string::npos) << g;
    EXPECT_TRUE(m.neighs.empty());
    EXPECT_TRUE(m.routes.empty());
    EXPECT_EQ(m.addrs.size(), 1u) << "the other TAP keeps its address";
}

TEST_F(cpModel, LimitsRefuseInsteadOfGrowing) {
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
    msg.hdr()->nlmsg_len -= 4;  // the gateway attribute now runs past the end
    ASSERT_TRUE(parse_route(msg.hdr(), e));
    EXPECT_EQ(e.gw.fam, 0) << "a cut attribute is not read";
    msg.hdr()->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg) - 1);
    EXPECT_FALSE(parse_route(msg.hdr(), e));
    // An attribute claiming more than the message holds.
    nlMsg bad(RTM_NEWROUTE, &rt, sizeof(rt));
    bad.ip(RTA_DST, "203.0.113.0");
    reinterpret_cast<rtattr *>(bad.b.data() + NLMSG_LENGTH(sizeof(rt)))->rta_len = 200;
    ASSERT_TRUE(parse_route(bad.hdr(), e));
    EXPECT_EQ(ip_text(e.dst), "0.0.0.0");
}

TEST(cpWire, PuntedFrames) {
    uint8_t f[64]{};
    int port = -1;
    EXPECT_EQ(punt_check(f, 17, port), PUNT_SHORT) << "one byte short of port header + Ethernet header";
    punt_header(f, 5);
    EXPECT_EQ(punt_check(f, 18, port), PUNT_OK);
    EXPECT_EQ(port, 5);
    f[0] |= 0x80;
    EXPECT_EQ(punt_check(f, 64, port), PUNT_SAMPLE);
    punt_header(f, 0x01020304);
    EXPECT_EQ(f[0], 1);
    EXPECT_EQ(f[3], 4);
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
    ASSERT_TRUE(parse_port("7", p, err));
    EXPECT_EQ(p.name, "qx7");
    EXPECT_EQ(p.vrf, 1);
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
        err.clear();
        EXPECT_FALSE(parse_port(b.spec, p, err)) << b.spec;
        EXPECT_NE(err.find(b.why), std::string::npos) << b.spec << ": " << err;
    }
    vlanConf v;
    ASSERT_TRUE(parse_vlan("200,parent=0,id=100,vrf=2", v, err)) << err;
    EXPECT_EQ(v.sub, 200);
    EXPECT_EQ(v.vid, 100);
    for (const char *b : {"127,parent=0,id=1", "200,parent=0", "200,id=5", "200,parent=0,id=4095", "200,parent=0,id=1,x=1"})
        EXPECT_FALSE(parse_vlan(b, v, err)) << b;
    config cfg;
    EXPECT_TRUE(parse_line("  # a comment", cfg, err));
    EXPECT_TRUE(parse_line("port 0 name=qx0 mac=02:00:00:00:01:01  # uplink", cfg, err)) << err;
    EXPECT_TRUE(parse_line("table 100 vrf 2", cfg, err));
    EXPECT_TRUE(parse_line("vrfdev red vrf 3", cfg, err));
    EXPECT_EQ(table_vrf(cfg, 100), 2);
    EXPECT_EQ(table_vrf(cfg, 254), 1);
    EXPECT_EQ(table_vrf(cfg, 101), 0);
    EXPECT_FALSE(parse_line("table 100 2", cfg, err));
    EXPECT_FALSE(parse_line("route 10.0.0.0/8", cfg, err));
    EXPECT_NE(err.find("unknown statement 'route'"), std::string::npos);
    EXPECT_TRUE(parse_line("vlan 300 parent=5 id=7", cfg, err));
    EXPECT_FALSE(check(cfg, err));
    EXPECT_NE(err.find("parent port 5 is not mirrored"), std::string::npos) << err;
    cfg.vlans.clear();
    EXPECT_TRUE(parse_line("vlan 300 parent=0 id=7", cfg, err));
    EXPECT_TRUE(check(cfg, err)) << err;
    EXPECT_EQ(cfg.vlans[0].name, "qx0.7");
    EXPECT_TRUE(parse_line("port 1 name=qx0", cfg, err));
    EXPECT_FALSE(check(cfg, err));
    EXPECT_NE(err.find("TAP name 'qx0' is given to two ports"), std::string::npos);
}

}  // namespace
