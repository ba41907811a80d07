// IP and label multicast: replication order, reverse-path check, local
// punt, the list commands, and replication under buffer exhaustion.
#include <gtest/gtest.h>

#include <cstring>

#include "containers/table.h"
#include "multicast/records.h"
#include "routing/vrf.h"
#include "testhost.h"

namespace {

const char *kGrpMac = "01005e010101";
const char *kSrcMac = "020000000099";

// Neighbour 7 on port 1, neighbour 8 on port 2, port 0 routed in VRF 0,
// the group addresses local in VRF 0 (as the controller installs them).
void lab_setup(int ports = 4, int cpu = 3) {
    th_setup(ports, cpu);
    th_cmd("portvrf_add_0_0");
    th_cmd("myaddr4_add_232.1.1.1_32_x_0");
    th_cmd("myaddr6_add_ff3e::1_128_x_0");
    th_cmd("neigh4_add_7_10.0.0.7_02:00:00:00:00:07_0_02:00:00:00:aa:01_1");
    th_cmd("neigh4_add_8_10.0.0.8_02:00:00:00:00:08_0_02:00:00:00:aa:02_2");
}

bytes udp_payload() { return hx("1f901f900010 0000 6d756c7469636173"); }

bytes ip4_pkt(uint8_t ttl) { return ipv4("10.0.0.5", "232.1.1.1", 17, ttl, udp_payload()); }
bytes ip6_pkt(uint8_t hlim) { return ipv6("2001:db8::5", "ff3e::1", 17, hlim, udp_payload()); }

bytes frame4(uint8_t ttl = 64) { return eth(kGrpMac, kSrcMac, 0x0800, ip4_pkt(ttl)); }

bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// What neighbour 7 / 8 sends: its MAC pair, then the ethertype and payload.
bytes via7(uint16_t et, const bytes &p) { return eth("020000000007", "02000000aa01", et, p); }
bytes via8(uint16_t et, const bytes &p) { return eth("020000000008", "02000000aa02", et, p); }

mroute4_entry *mroute4(uint32_t grp, uint32_t src, int vrf = 0) {
    vrf2rib_entry *v = vrf4_find(vrf);
    if (v == nullptr) return nullptr;
    uint32_t key[2] = {grp, src};
    return table_get<mroute4_entry>(&v->mroutes, key);
}

const uint32_t kGrp = 0xe8010101;  // 232.1.1.1
const uint32_t kSrc = 0x0a000005;  // 10.0.0.5

// The route's key words: VRF 0, group, source, ingress port 0.
const std::string kRoute = "0_x_232.1.1.1_10.0.0.5_0";

}  // namespace

// Copies leave in the key order of the list (type, then target), whatever
// order the commands came in, each with the TTL already decremented.
TEST(Multicast, CopiesFollowKeyOrderNotCommandOrder) {
    lab_setup();
    th_cmd("mneiroute4_add_" + kRoute + "_x_8");
    th_cmd("mlabroute4_add_" + kRoute + "_x_8_100");
    th_cmd("mroute4_add_" + kRoute + "_x_2_02:00:00:00:bb:02_01:00:5e:01:01:02");
    th_cmd("mlabroute4_add_" + kRoute + "_x_7_200");
    th_cmd("mroute4_add_" + kRoute + "_x_1_02:00:00:00:bb:01_01:00:5e:01:01:01");
    bytes in = frame4(64);
    th_rx(0, in);

    bytes ip = ip4_pkt(63);
    std::vector<sentFrame> want = {
        {1, eth("01005e010101", "02000000bb01", 0x0800, ip)},
        {2, eth("01005e010102", "02000000bb02", 0x0800, ip)},
        {1, via7(0x8847, cat(be32((200u << 12) | 0x100 | 63), ip))},
        {2, via8(0x8847, cat(be32((100u << 12) | 0x100 | 63), ip))},
        {2, via8(0x0800, ip)},
    };
    ASSERT_EQ(th.sent.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(th.sent[i].port, want[i].port) << i;
        EXPECT_EQ(tohex(th.sent[i].data), tohex(want[i].data)) << i;
    }
    mroute4_entry *r = mroute4(kGrp, kSrc);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->packets, 1);
    EXPECT_EQ(r->bytes, (int64_t)in.size());
    EXPECT_EQ(ifaceStat[0]->dropPackets, 0);
}

// IPv6: the same engine, E = 0x86dd and the decremented hop limit; with the
// port's label TTL setting the label carries 255 instead.
TEST(Multicast, Ipv6CopiesCarryHopLimitOrPortLabelTtl) {
    for (bool ttl255 : {false, true}) {
        SCOPED_TRACE(ttl255);
        lab_setup();
        if (ttl255) th_cmd("mplsttl6_add_0_0");
        th_cmd("mlabroute6_add_0_x_ff3e::1_2001:db8::5_0_x_7_300");
        th_cmd("mroute6_add_0_x_ff3e::1_2001:db8::5_0_x_2_02:00:00:00:bb:02_33:33:00:00:00:01");
        th_rx(0, eth("333300000001", kSrcMac, 0x86dd, ip6_pkt(10)));
        bytes ip = ip6_pkt(9);
        ASSERT_EQ(th.sent.size(), 2u);
        EXPECT_EQ(tohex(th.sent[0].data), tohex(eth("333300000001", "02000000bb02", 0x86dd, ip)));
        uint32_t lttl = ttl255 ? 255 : 9;
        EXPECT_EQ(tohex(th.sent[1].data), tohex(via7(0x8847, cat(be32((300u << 12) | 0x100 | lttl), ip))));
    }
}

// The reverse-path check comes before everything else: a packet from the
// wrong port is a counted drop even with an empty list and the local flag;
// from the right port an empty list punts (local) or ends quietly.
TEST(Multicast, ReversePathAndLocalPuntWithEmptyList) {
    struct Case {
        int ingress;
        bool local;
        bool drop;
        bool punt;
        const char *why;
    } cases[] = {
        {1, true, true, false, "wrong port drops, local or not"},
        {1, false, true, false, "wrong port drops with an empty list"},
        {0, true, false, true, "right port, empty list, local: only the punt"},
        {0, false, false, false, "right port, empty list: counted on the route, nothing leaves"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        lab_setup();
        std::string key = "0_x_232.1.1.1_10.0.0.5_" + std::to_string(c.ingress);
        th_cmd(std::string(c.local ? "mlocal4_add_" : "mlocal4_del_") + key);
        bytes in = frame4(64);
        th_rx(0, in);
        EXPECT_EQ(ifaceStat[0]->dropPackets, c.drop ? 1 : 0);
        mroute4_entry *r = mroute4(kGrp, kSrc);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->packets, c.drop ? 0 : 1);
        if (c.punt) {
            ASSERT_EQ(th.sent.size(), 1u);
            EXPECT_EQ(th.sent[0].port, 3);
            EXPECT_EQ(tohex(th.sent[0].data), tohex(cat(hx("00000000"), frame4(63))));
        } else {
            EXPECT_TRUE(th.sent.empty());
        }
    }
}

// A punt of the local flag does not spend the punt budget.
TEST(Multicast, LocalPuntIgnoresBudget) {
    lab_setup();
    th_cmd("mlocal4_add_" + kRoute);
    punts = -1;
    th_rx(0, frame4(64));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 3);
}

// "del" takes out only what it names: the route, its ingress port and its
// local flag stay; mlocal del clears only the flag.
TEST(Multicast, DelRemovesOnlyTheNamedRecordOrFlag) {
    lab_setup();
    th_cmd("mlocal4_add_0_x_232.1.1.1_10.0.0.5_2");
    th_cmd("mroute4_add_0_x_232.1.1.1_10.0.0.5_2_x_1_02:00:00:00:bb:01_01:00:5e:01:01:01");
    th_cmd("mlabroute4_add_0_x_232.1.1.1_10.0.0.5_2_x_7_200");
    th_cmd("mroute4_del_0_x_232.1.1.1_10.0.0.5_2_x_1_02:00:00:00:bb:01_01:00:5e:01:01:01");
    mroute4_entry *r = mroute4(kGrp, kSrc);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ingress, 2);
    EXPECT_EQ(r->local, 1);
    ASSERT_EQ(table_count(&r->flood), 1);
    EXPECT_EQ(static_cast<flood_entry *>(table_at(&r->flood, 0))->type, 2);

    th_cmd("mlocal4_del_0_x_232.1.1.1_10.0.0.5_2");
    r = mroute4(kGrp, kSrc);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->local, 0);
    EXPECT_EQ(table_count(&r->flood), 1);

    // A second add of the same (type, target) overwrites, it does not add.
    th_cmd("mlabroute4_add_0_x_232.1.1.1_10.0.0.5_2_x_7_201");
    ASSERT_EQ(table_count(&r->flood), 1);
    EXPECT_EQ(static_cast<flood_entry *>(table_at(&r->flood, 0))->label, 201);
    EXPECT_EQ(table_count(&vrf4_find(0)->mroutes), 1);
}

// A missing neighbour or an unknown type skips that copy only.
TEST(Multicast, MissingNeighbourSkipsOneCopy) {
    lab_setup();
    th_cmd("mneiroute4_add_" + kRoute + "_x_9");
    th_cmd("mneiroute4_add_" + kRoute + "_x_7");
    th_rx(0, frame4(64));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(tohex(th.sent[0].data), tohex(via7(0x0800, ip4_pkt(63))));
}

// When the host runs out of buffers, replication stops at that copy; the
// received packet is still there for the punt.
TEST(Multicast, ReplicationStopsWhenNoBufferIsLeft) {
    lab_setup(6, 5);
    for (int p = 1; p <= 4; p++)
        th_cmd("mroute4_add_" + kRoute + "_x_" + std::to_string(p) + "_02:00:00:00:bb:01_01:00:5e:01:01:01");
    th_cmd("mlocal4_add_" + kRoute);
    th.sendTakes = true;
    // Copy 1 uses the spare the context has; copy 2 needs one new buffer;
    // copy 3 finds the host refusing.
    th.allocFailAfter = 1;
    th_rx(0, frame4(64));
    ASSERT_EQ(th.sent.size(), 3u);
    EXPECT_EQ(th.sent[0].port, 1);
    EXPECT_EQ(th.sent[1].port, 2);
    EXPECT_EQ(th.sent[2].port, 5);
    EXPECT_EQ(tohex(th.sent[2].data), tohex(cat(hx("00000000"), frame4(63))));
}

// The engine on its own, fed a list and a frame directly.
struct FloodDirect : ::testing::Test {
    table_head list{};
    void SetUp() override {
        lab_setup();
        flood_init(&list);
    }
    void add(int type, int target, int label = 0) {
        flood_entry f{};
        f.type = type;
        f.target = target;
        f.label = label;
        f.bits[7] = 1;
        flood_set(&list, &f, 0);
    }
    // Place frame at offset 512 of the context's packet buffer.
    packetContext *load(const bytes &frame) {
        packetContext *c = th_ctx();
        memcpy(c->packetBuf + 512, frame.data(), frame.size());
        c->stat = ifaceStat[0];
        return c;
    }
};

// An MPLS-sourced replication (E = 0x8847) cannot impose BIER over IP:
// type 4 gives nothing, the other records of the list still copy. The
// received frame stays unchanged.
TEST_F(FloodDirect, Type4OnMplsReplicationGivesNoCopy) {
    add(4, 7, 50);
    add(2, 8, 60);
    add(9, 7, 70);  // unknown type: skipped
    bytes payload = ip4_pkt(64);
    bytes in = eth(kGrpMac, kSrcMac, 0x8847, cat(be32((40u << 12) | 0x100 | 64), payload));
    packetContext *c = load(in);
    doFlood(c, &list, 530, (int)in.size(), 0x8847, 0x1ff);
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(tohex(th.sent[0].data), tohex(via8(0x8847, cat(be32((60u << 12) | 0x1ff), payload))));
    EXPECT_EQ(tohex(bytes(c->packetBuf + 512, c->packetBuf + 512 + in.size())), tohex(in));
}

// A largest-size frame: a copy whose added headers would run past the
// buffer is skipped, one that fits goes out whole.
TEST_F(FloodDirect, CopyThatWouldOverrunTheBufferIsSkipped) {
    add(2, 7, 60);
    add(6, 8, 61);  // BIER header, bit string and inner label: 48 more bytes
    bytes in(QX_MAX_FRAME, 0x5a);
    packetContext *c = load(in);
    doFlood(c, &list, 526, (int)in.size(), 0x0800, 0x100);
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 1);
    EXPECT_EQ(th.sent[0].data.size(), (size_t)(12 + 2 + 4 + QX_MAX_FRAME - 14));
}

// Replicating labels, received on an MPLS port: every copy gets a fresh
// entry with the received traffic class and S and the decremented TTL, in
// front of what followed the received label; with the local flag the packet
// is also routed as by a local label.
TEST(Multicast, DuplabelCopiesAndLocalDelivery) {
    lab_setup();
    th_cmd("mplspack_add_0_1");
    th_cmd("portvrf_add_1_0");
    th_cmd("route4_add_10.9.9.0_24_7_x_0");
    th_cmd("duplabel4_add_0_x_5000_x_x_8_301");
    th_cmd("duplabel4_add_0_x_5000_x_x_7_300");
    mpls_entry *lab = table_get1<mpls_entry>(&mpls_table, 5000);
    ASSERT_NE(lab, nullptr);
    EXPECT_EQ(lab->cmd, 7);
    EXPECT_EQ(lab->ip, 4);
    bytes payload = ipv4("10.0.0.5", "10.9.9.9", 17, 64, udp_payload());
    bytes in = eth(kGrpMac, kSrcMac, 0x8847, cat(be32((5000u << 12) | (5u << 9) | 0x100 | 64), payload));
    uint32_t d = (5u << 9) | 0x100 | 63;
    bytes copy7 = via7(0x8847, cat(be32((300u << 12) | d), payload));
    bytes copy8 = via8(0x8847, cat(be32((301u << 12) | d), payload));
    bytes routed = via7(0x0800, ipv4("10.0.0.5", "10.9.9.9", 17, 63, udp_payload()));

    th_rx(0, in);
    ASSERT_EQ(th.sent.size(), 2u);
    EXPECT_EQ(tohex(th.sent[0].data), tohex(copy7));
    EXPECT_EQ(tohex(th.sent[1].data), tohex(copy8));
    EXPECT_EQ(ifaceStat[0]->dropPackets, 0);

    th_cmd("duplabloc4_add_0_x_5000");
    th.sent.clear();
    th_rx(0, in);
    ASSERT_EQ(th.sent.size(), 3u);
    EXPECT_EQ(tohex(th.sent[2].data), tohex(routed));

    th_cmd("duplabel4_del_0_x_5000_x_x_7_300");
    th_cmd("duplabloc4_del_0_x_5000");
    th.sent.clear();
    th_rx(0, in);
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(tohex(th.sent[0].data), tohex(copy8));
    EXPECT_EQ(table_get1<mpls_entry>(&mpls_table, 5000)->cmd, 7);
}

// duplabel on a label installed with another action keeps that action (and
// its fields) and gives it a list for the record; nothing replicates until
// duplabloc makes it a replicating label, which then uses that list.
TEST(Multicast, DuplabelOnLabelOfAnotherAction) {
    lab_setup();
    th_cmd("mplspack_add_0_1");
    th_cmd("portvrf_add_1_0");
    th_cmd("route4_add_10.9.9.0_24_7_x_0");
    th_cmd("label4_add_6000_8_x_77");
    th_cmd("duplabel6_add_0_x_6000_x_x_7_300");
    mpls_entry *lab = table_get1<mpls_entry>(&mpls_table, 6000);
    ASSERT_NE(lab, nullptr);
    EXPECT_EQ(lab->cmd, 3);
    EXPECT_EQ(lab->ip, 4);
    ASSERT_TRUE(table_ready(&lab->flood));
    EXPECT_EQ(table_count(&lab->flood), 1);

    bytes payload = ipv4("10.0.0.5", "10.9.9.9", 17, 64, udp_payload());
    bytes in = eth(kGrpMac, kSrcMac, 0x8847, cat(be32((6000u << 12) | 0x100 | 64), payload));
    th_rx(0, in);
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(tohex(th.sent[0].data), tohex(via8(0x8847, cat(be32((77u << 12) | 0x100 | 63), payload))));

    th_cmd("duplabloc6_add_0_x_6000");
    // A new action comes in a new record, with the list and the flag.
    lab = table_get1<mpls_entry>(&mpls_table, 6000);
    ASSERT_NE(lab, nullptr);
    EXPECT_EQ(lab->cmd, 7);
    EXPECT_EQ(table_count(&lab->flood), 1);
    th.sent.clear();
    th_rx(0, in);
    ASSERT_EQ(th.sent.size(), 2u);
    EXPECT_EQ(tohex(th.sent[0].data), tohex(via7(0x8847, cat(be32((300u << 12) | 0x100 | 63), payload))));
    // Delivered as a local label of the record's own family and VRF.
    EXPECT_EQ(tohex(th.sent[1].data), tohex(via7(0x0800, ipv4("10.0.0.5", "10.9.9.9", 17, 63, udp_payload()))));
}

// The replicating label commands find or create the VRF of token 2, as
// every multicast command does, del included: local delivery into a VRF
// the controller named but never filled finds no route and punts.
TEST(Multicast, DuplabelCommandsCreateTheirVrf) {
    lab_setup();
    th_cmd("mplspack_add_0_1");
    th_cmd("duplabel4_add_5_x_5001_x_x_7_300");
    EXPECT_NE(vrf4_find(5), nullptr);
    th_cmd("duplabloc6_add_6_x_5002");
    EXPECT_NE(vrf6_find(6), nullptr);
    th_cmd("duplabel6_del_9_x_5003_x_x_7_300");
    EXPECT_NE(vrf6_find(9), nullptr);
    EXPECT_EQ(vrf4_find(9), nullptr);

    th_cmd("duplabloc4_add_5_x_5001");
    bytes payload = ipv4("10.0.0.5", "10.9.9.9", 17, 64, udp_payload());
    th_rx(0, eth(kGrpMac, kSrcMac, 0x8847, cat(be32((5001u << 12) | 0x100 | 64), payload)));
    ASSERT_EQ(th.sent.size(), 2u);
    EXPECT_EQ(tohex(th.sent[0].data), tohex(via7(0x8847, cat(be32((300u << 12) | 0x100 | 63), payload))));
    EXPECT_EQ(th.sent[1].port, 3) << "no route in VRF 5: punted";
    EXPECT_EQ(ifaceStat[0]->dropPackets, 0);
}
