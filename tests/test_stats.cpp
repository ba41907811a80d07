// Counter lines to the controller: the tick schedule, the budgets, the
// reply relay and every report family, compared line by line.
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/stats.h"
#include "testhost.h"

typedef std::vector<std::string> lines;

static uint32_t ip4(const char *text) {
    uint32_t n = 0;
    inet_pton(AF_INET, text, &n);
    return ntohl(n);
}

static void ip6(const char *text, uint32_t *out) {
    uint32_t n[4] = {};
    inet_pton(AF_INET6, text, n);
    for (int i = 0; i < 4; i++) out[i] = ntohl(n[i]);
}

static lines operator+(lines a, const lines &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The per-port lines of a tick on untouched ports with getState 1.
static lines idle_ports(int ports) {
    lines out;
    for (int p = 0; p < ports; p++) {
        out.push_back("counter " + std::to_string(p) + " 0 0 0 0 0 0");
        out.push_back("state " + std::to_string(p) + " 1");
    }
    return out;
}

static lines idle_ethertypes(int ports) {
    static const char *types[] = {"34887", "33024", "2048", "34525", "34916", "25944", "34882", "35151"};
    lines out;
    for (int p = 0; p < ports; p++)
        for (const char *t : types) out.push_back("ethertype " + std::to_string(p) + " " + t + " 0 0");
    return out;
}

// A VRF record as the routing commands create it: tree and the four data
// tables ready, the access lists left for their own commands.
template <int F>
static vrf2rib_entry *add_vrf(int number) {
    vrf2rib_entry v;
    memset(&v, 0, sizeof v);
    v.vrf = number;
    bool v4 = F == 4;
    tree_init(&v.routes, v4 ? sizeof(route4_entry) : sizeof(route6_entry));
    table_init(&v.nattrns, v4 ? sizeof(nat4_entry) : sizeof(nat6_entry), v4 ? 5 : 11);
    table_init(&v.tunnels, v4 ? sizeof(tun4_entry) : sizeof(tun6_entry), v4 ? 5 : 11);
    table_init(&v.mroutes, v4 ? sizeof(mroute4_entry) : sizeof(mroute6_entry), v4 ? 2 : 8);
    table_init(&v.polka, sizeof(polka_entry), 1);
    return static_cast<vrf2rib_entry *>(table_add(v4 ? &vrf2rib4_table : &vrf2rib6_table, &v));
}

template <class T>
static void add_acl(table_head *tab, int seq, int64_t packets, int64_t bytes) {
    if (tab->data == nullptr) table_init(tab, sizeof(T), 1);
    T a;
    memset(&a, 0, sizeof a);
    a.seq = seq;
    a.packets = packets;
    a.bytes = bytes;
    table_add(tab, &a);
}

static void add_neigh(int id, int64_t packets, int64_t bytes) {
    neigh_entry n;
    memset(&n, 0, sizeof n);
    n.id = id;
    n.packets = packets;
    n.bytes = bytes;
    table_add(&neigh_table, &n);
}

class Stats : public ::testing::Test {
protected:
    char *buf = nullptr;
    size_t len = 0;
    size_t seen = 0;

    void SetUp() override {
        th_setup(1, 0);
        commandTx = open_memstream(&buf, &len);
    }
    void TearDown() override {
        fclose(commandTx);
        commandTx = nullptr;
        free(buf);
    }

    // The lines one tick wrote and flushed (a memory stream shows only
    // flushed text); an unterminated rest shows up marked.
    lines tick(uint32_t t) {
        stat_tick(t);
        return taken();
    }
    // What was flushed since the last look.
    lines taken() {
        std::string text(buf + seen, len - seen);
        seen = len;
        lines out;
        size_t at = 0;
        for (size_t e; (e = text.find("\r\n", at)) != std::string::npos; at = e + 2)
            out.push_back(text.substr(at, e - at));
        if (at < text.size()) out.push_back("<unterminated>" + text.substr(at));
        return out;
    }
};

// Nothing configured: silence between seconds, counter and state lines
// each second, eight ethertype lines per port added every 15 s.
TEST_F(Stats, EmptyTablesReportOnlyPorts) {
    th_setup(3, 2);
    th.state = {1, 0, 7};
    ifaceStat_entry *s = ifaceStat[1];
    s->rxBytes = 1000, s->rxPackets = 10, s->txBytes = 2000, s->txPackets = 20;
    s->dropBytes = 3000, s->dropPackets = 30;
    s->vlanBytes = 640, s->vlanPackets = 4;
    s->nshBytes = 5000000000, s->nshPackets = 3;
    for (uint32_t t = 1; t < 10; t++) EXPECT_EQ(tick(t), lines{}) << t;
    lines second = {"counter 0 0 0 0 0 0 0", "state 0 1", "counter 1 10 1000 20 2000 30 3000", "state 1 0",
                    "counter 2 0 0 0 0 0 0", "state 2 7"};
    EXPECT_EQ(tick(10), second);
    EXPECT_EQ(tick(140), second);
    lines eth = idle_ethertypes(3);
    eth[8 + 1] = "ethertype 1 33024 4 640";
    eth[8 + 7] = "ethertype 1 35151 3 5000000000";
    EXPECT_EQ(tick(150), second + eth);
    EXPECT_EQ(tick(151), lines{});
    EXPECT_EQ(tick(300), second + eth);
}

// A state change the host notifies goes out before the next second, once
// per port however often it was notified, and only for data ports.
TEST_F(Stats, NotifiedStateGoesOutBetweenTicks) {
    th_setup(3, 2);
    th.state = {1, 0, 1};
    for (int p : {1, 1, 2, 3, -1, 500}) notifyState(p);
    stat_wait(-1);
    EXPECT_EQ(taken(), (lines{"state 1 0", "state 2 1"}));
    stat_wait(-1);
    EXPECT_EQ(taken(), lines{});
}

// The punt budget and every policer are refilled on every tick, whether
// or not the tick reports.
TEST_F(Stats, EveryTickRefillsBudgets) {
    policer_entry p;
    memset(&p, 0, sizeof p);
    for (int m = 1; m <= 3; m++) {
        p.dir = 5, p.meter = m, p.rate = 1000 * m, p.available = -77;
        table_add(&policer_table, &p);
    }
    punts = -1;
    EXPECT_EQ(tick(7), lines{});
    EXPECT_EQ(punts, 10);
    for (int i = 0; i < 3; i++) {
        policer_entry *e = static_cast<policer_entry *>(table_at(&policer_table, i));
        EXPECT_EQ(e->available, e->rate);
        e->available = 5;
    }
    punts = 0;
    tick(10);
    EXPECT_EQ(punts, 10);
    EXPECT_EQ(static_cast<policer_entry *>(table_at(&policer_table, 2))->available, 3000);
}

// A pending port-query block goes out whole, before the counter lines of
// the same tick, and only once.
TEST_F(Stats, PendingQueryBlockPrecedesCounters) {
    th.statsText = "rx 42";
    th_cmd("stats 0");
    lines block = {"stats_beg 0", "stats_txt 0 rx 42", "stats_end 0"};
    EXPECT_EQ(tick(10), block + idle_ports(1));
    EXPECT_EQ(portStatsLen, 0);
    EXPECT_EQ(tick(20), idle_ports(1));
    // Between report ticks the block alone is sent, and flushed.
    th.statsText = "";
    th_cmd("stats 0");
    EXPECT_EQ(tick(21), (lines{"stats_beg 0", "stats_end 0"}));
}

// Bundles report transmit counters; each VLAN subinterface pairs its
// egress record with the ingress mapping keyed under its parent, which
// for a QinQ subinterface is the outer subinterface, not the port.
TEST_F(Stats, OneSecondBundleAndVlanLines) {
    bundle_entry b;
    memset(&b, 0, sizeof b);
    b.id = 200, b.cmd = 1, b.packets = 3, b.bytes = 300;
    table_add(&bundle_table, &b);

    auto out = [](int id, int vlan, int outerVlan, int port, int outerId, int64_t p, int64_t by) {
        vlanout_entry o;
        memset(&o, 0, sizeof o);
        o.id = id, o.vlan = vlan, o.outerVlan = outerVlan, o.port = port, o.outerId = outerId;
        o.packets = p, o.bytes = by;
        table_add(&vlanout_table, &o);
    };
    auto in = [](int vlan, int port, int id, int64_t p, int64_t by) {
        vlanin_entry i;
        memset(&i, 0, sizeof i);
        i.vlan = vlan, i.port = port, i.id = id, i.packets = p, i.bytes = by;
        table_add(&vlanin_table, &i);
    };
    out(300, 10, 0, 0, 0, 4, 400);  // plain subinterface on port 0
    in(10, 0, 300, 5, 500);
    out(301, 20, 10, 0, 300, 6, 600);  // QinQ inner 20 inside outer 300
    in(20, 300, 301, 7, 700);
    in(20, 0, 999, 1, 1);           // tag 20 straight on the port: another mapping
    out(302, 30, 0, 0, 0, 8, 800);  // no ingress mapping: no line

    lines extra = {"counter 200 0 0 3 300 0 0", "counter 300 5 500 4 400 0 0", "counter 301 7 700 6 600 0 0"};
    EXPECT_EQ(tick(5), lines{});
    EXPECT_EQ(tick(10), idle_ports(1) + extra);
}

// The global 15-second families, in their order after the ethertypes:
// PPPoE (before the ethertypes), NSH, MPLS, neighbours, bridge entries.
TEST_F(Stats, FullReportGlobalFamilies) {
    pppoe_entry s;
    memset(&s, 0, sizeof s);
    s.port = 0, s.session = 5, s.aclport = 400, s.neighbor = 40, s.packets = 2, s.bytes = 120;
    table_add(&pppoe_table, &s);
    s.session = 6, s.aclport = 401, s.neighbor = 41;  // its neighbour is missing
    table_add(&pppoe_table, &s);
    add_neigh(40, 9, 900);

    nsh_entry n;
    memset(&n, 0, sizeof n);
    n.sp = 100, n.si = 255, n.packets = 1, n.bytes = 64;
    table_add(&nsh_table, &n);

    mpls_entry m;
    memset(&m, 0, sizeof m);
    m.label = 16, m.packets = 11, m.bytes = 1100;
    table_add(&mpls_table, &m);
    m.label = 1048575, m.packets = 12, m.bytes = 5000000000;
    table_add(&mpls_table, &m);

    bridge_entry br;
    memset(&br, 0, sizeof br);
    br.bridge = 3, br.mac[0] = 0xcdef1234, br.mac[1] = 0x02ab;  // 02:ab:cd:ef:12:34
    br.srcPackets = 1, br.srcBytes = 2, br.dstPackets = 3, br.dstBytes = 4;
    table_add(&bridge_table, &br);

    lines expect = idle_ports(1) + lines{"counter 400 2 120 9 900 0 0"} + idle_ethertypes(1) +
                   lines{"nsh_cnt 100 255 1 64", "mpls_cnt 16 11 1100", "mpls_cnt 1048575 12 5000000000",
                         "neigh_cnt 40 9 900", "bridge_cnt 3 02:ab:cd:ef:12:34 1 2 3 4"};
    EXPECT_EQ(tick(150), expect);
}

// One VRF of each family with every kind of record: the VRF line, routes
// (most specific first, the default last), translations, tunnels (with
// their interface line when the neighbour exists), multicast routes, PolKA
// records, then the four lists in their fixed order.
TEST_F(Stats, VrfRecordsInOrder) {
    add_neigh(40, 9, 900);
    vrf2rib_entry *v = add_vrf<4>(5);
    v->packets = 100, v->bytes = 10000;
    const char *prefixes[][2] = {{"0.0.0.0", "0"},   {"10.0.0.0", "8"},  {"192.168.0.0", "24"},
                                 {"10.1.0.0", "16"}, {"10.1.2.0", "24"}, {"10.1.2.3", "32"}};
    int64_t i = 1;
    for (auto &pf : prefixes) {
        route4_entry r;
        memset(&r, 0, sizeof r);
        r.msk = atoi(pf[1]), r.addr = ip4(pf[0]), r.cmd = 1;
        r.packets = i, r.bytes = i * 100, r.srcPackets = i * 2, r.srcBytes = i * 200;
        tree_add(&v->routes, &r);
        i++;
    }
    nat4_entry nat;
    memset(&nat, 0, sizeof nat);
    nat.oldSrcPort = 1234, nat.oldDstPort = 80, nat.oldSrcAddr = ip4("10.0.0.1"), nat.oldDstAddr = ip4("8.8.8.8");
    nat.proto = 6, nat.newSrcAddr = ip4("1.2.3.4"), nat.newSrcPort = 4321, nat.packets = 3, nat.bytes = 300;
    table_add(&v->nattrns, &nat);
    tun4_entry t;
    memset(&t, 0, sizeof t);
    t.srcAddr = ip4("1.1.1.1"), t.dstAddr = ip4("2.2.2.2"), t.proto = 47, t.cmd = 1;
    t.packets = 4, t.bytes = 400, t.aclport = 500, t.nexthop = 40;
    table_add(&v->tunnels, &t);
    t.srcPort = 1701, t.dstPort = 1702, t.srcAddr = ip4("3.3.3.3"), t.dstAddr = ip4("4.4.4.4"), t.proto = 17;
    t.aclport = 501, t.nexthop = 41;  // no such neighbour
    table_add(&v->tunnels, &t);
    mroute4_entry mr;
    memset(&mr, 0, sizeof mr);
    mr.group = ip4("232.1.1.1"), mr.source = ip4("10.9.9.9"), mr.packets = 5, mr.bytes = 500;
    table_add(&v->mroutes, &mr);
    polka_entry pk;
    memset(&pk, 0, sizeof pk);
    pk.index = 7, pk.nexthop = 40, pk.packets = 6, pk.bytes = 600;
    table_add(&v->polka, &pk);
    add_acl<acl4_entry>(&v->flowspec, 1, 1, 11);
    add_acl<acl4_entry>(&v->coppacl, 1, 2, 22);
    add_acl<acl4_entry>(&v->pbracl, 1, 3, 33);
    add_acl<acl4_entry>(&v->natacl, 20, 4, 44);
    add_acl<acl4_entry>(&v->natacl, 10, 5, 55);

    vrf2rib_entry *w = add_vrf<6>(5);
    route6_entry r6;
    memset(&r6, 0, sizeof r6);
    r6.packets = 1, r6.bytes = 2, r6.srcPackets = 3, r6.srcBytes = 4;
    tree_add(&w->routes, &r6);
    r6.msk = 32, ip6("2001:db8::", r6.addr);
    tree_add(&w->routes, &r6);
    nat6_entry n6;
    memset(&n6, 0, sizeof n6);
    n6.oldSrcPort = 1, n6.oldDstPort = 2, n6.proto = 17, n6.packets = 7, n6.bytes = 70;
    ip6("2001:db8::1", n6.oldSrcAddr), ip6("fe80::2", n6.oldDstAddr);
    table_add(&w->nattrns, &n6);
    tun6_entry t6;
    memset(&t6, 0, sizeof t6);
    t6.proto = 41, t6.packets = 8, t6.bytes = 80, t6.aclport = 502, t6.nexthop = 40;
    ip6("2001:db8::a", t6.srcAddr), ip6("2001:db8::b", t6.dstAddr);
    table_add(&w->tunnels, &t6);
    mroute6_entry m6;
    memset(&m6, 0, sizeof m6);
    ip6("ff3e::1", m6.group), ip6("2001:db8::5", m6.source);
    m6.packets = 9, m6.bytes = 90;
    table_add(&w->mroutes, &m6);
    pk.index = 8;
    table_add(&w->polka, &pk);
    add_acl<acl6_entry>(&w->flowspec, 3, 10, 100);

    lines expect = idle_ports(1) + idle_ethertypes(1) +
                   lines{"neigh_cnt 40 9 900",
                         "vrf4_cnt 5 100 10000",
                         "route4_cnt 5 10.1.2.3 32 6 600 12 1200",
                         "route4_cnt 5 10.1.2.0 24 5 500 10 1000",
                         "route4_cnt 5 10.1.0.0 16 4 400 8 800",
                         "route4_cnt 5 10.0.0.0 8 2 200 4 400",
                         "route4_cnt 5 192.168.0.0 24 3 300 6 600",
                         "route4_cnt 5 0.0.0.0 0 1 100 2 200",
                         "nattrns4_cnt 5 6 10.0.0.1 8.8.8.8 1234 80 3 300",
                         "tunnel4_cnt 5 47 1.1.1.1 2.2.2.2 0 0 4 400",
                         "counter 500 4 400 9 900 0 0",
                         "tunnel4_cnt 5 17 3.3.3.3 4.4.4.4 1701 1702 4 400",
                         "mroute4_cnt 5 10.9.9.9 232.1.1.1 5 500",
                         "polka_cnt 5 7 6 600",
                         "natacl4_cnt 5 10 5 55",
                         "natacl4_cnt 5 20 4 44",
                         "pbracl4_cnt 5 1 3 33",
                         "coppacl4_cnt 5 1 2 22",
                         "flowspec4_cnt 5 1 1 11",
                         "vrf6_cnt 5 0 0",
                         "route6_cnt 5 2001:db8:: 32 1 2 3 4",
                         "route6_cnt 5 :: 0 1 2 3 4",
                         "nattrns6_cnt 5 17 2001:db8::1 fe80::2 1 2 7 70",
                         "tunnel6_cnt 5 41 2001:db8::a 2001:db8::b 0 0 8 80",
                         "counter 502 8 80 9 900 0 0",
                         "mroute6_cnt 5 2001:db8::5 ff3e::1 9 90",
                         "mpolka_cnt 5 8 6 600",
                         "flowspec6_cnt 5 3 10 100"};
    EXPECT_EQ(tick(150), expect);
}

// A port record reports its sessions, then its eight lists in their fixed
// order; lists never written produce nothing.
TEST_F(Stats, PortRecordSessionsAndLists) {
    port2vrf_entry p;
    memset(&p, 0, sizeof p);
    p.port = 7;
    port2vrf_entry *rec = static_cast<port2vrf_entry *>(table_add(&port2vrf_table, &p));
    table_init(&rec->insp4, sizeof(insp4_entry), 5);
    table_init(&rec->insp6, sizeof(insp6_entry), 11);
    insp4_entry s4;
    memset(&s4, 0, sizeof s4);
    s4.srcPort = 5000, s4.dstPort = 22, s4.srcAddr = ip4("10.0.0.1"), s4.dstAddr = ip4("10.0.0.2"), s4.proto = 6;
    s4.inPackets = 1, s4.inBytes = 2, s4.outPackets = 3, s4.outBytes = 4;
    table_add(&rec->insp4, &s4);
    insp6_entry s6;
    memset(&s6, 0, sizeof s6);
    s6.srcPort = 9, s6.dstPort = 9, s6.proto = 58, s6.inPackets = 5, s6.inBytes = 6, s6.outPackets = 7;
    s6.outBytes = 8;
    ip6("2001:db8::1", s6.srcAddr), ip6("2001:db8::2", s6.dstAddr);
    table_add(&rec->insp6, &s6);
    add_acl<acl6_entry>(&rec->outqos6, 1, 8, 80);
    add_acl<acl4_entry>(&rec->outqos4, 1, 7, 70);
    add_acl<acl6_entry>(&rec->inqos6, 1, 6, 60);
    add_acl<acl4_entry>(&rec->inqos4, 1, 5, 50);
    add_acl<acl6_entry>(&rec->outacl6, 1, 4, 40);
    add_acl<acl4_entry>(&rec->outacl4, 1, 3, 30);
    add_acl<acl4_entry>(&rec->inacl4, 2, 2, 20);
    add_acl<acl4_entry>(&rec->inacl4, 1, 1, 10);
    p.port = 8;  // a second record with nothing configured
    table_add(&port2vrf_table, &p);

    lines expect = idle_ports(1) + idle_ethertypes(1) +
                   lines{"inspect4_cnt 7 6 10.0.0.1 10.0.0.2 5000 22 1 2 3 4",
                         "inspect6_cnt 7 58 2001:db8::1 2001:db8::2 9 9 5 6 7 8",
                         "inacl4_cnt 7 1 1 10",
                         "inacl4_cnt 7 2 2 20",
                         "outacl4_cnt 7 1 3 30",
                         "outacl6_cnt 7 1 4 40",
                         "inqos4_cnt 7 1 5 50",
                         "inqos6_cnt 7 1 6 60",
                         "outqos4_cnt 7 1 7 70",
                         "outqos6_cnt 7 1 8 80"};
    EXPECT_EQ(tick(150), expect);
}

// A stream that refuses every write changes nothing about the loop.
TEST_F(Stats, WriteErrorsAreIgnored) {
    FILE *full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    FILE *saved = commandTx;
    commandTx = full;
    add_neigh(1, 1, 1);
    punts = 0;
    stat_tick(150);
    stat_tick(151);
    EXPECT_EQ(punts, 10);
    commandTx = saved;
    fclose(full);
}
