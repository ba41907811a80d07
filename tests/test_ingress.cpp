// Ingress: CPU-port frames, the port steps (policer, SGT, mirror, modes),
// the bounds rule, the ethertype dispatch with its counters, VLAN demux,
// punting with and without budget, and counted drops.
#include <gtest/gtest.h>

#include <cstring>

#include "containers/table.h"
#include "quarx.h"
#include "testhost.h"

namespace {

const char *D = "020000000001";
const char *S = "020000000002";

bytes frame(uint16_t type, const bytes &payload) { return eth(D, S, type, payload); }

bytes be32(uint32_t v) { return {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v}; }

// What the controller receives for a frame punted from port: the 4-byte
// port header, the received MAC pair, then the frame from the layer where
// the pipeline stopped (ethertype field on).
bytes punted(int port, const bytes &fromLayer) {
    return cat(cat(be32((uint32_t)port), hx(std::string(D) + S)), fromLayer);
}

bytes tail(const bytes &f, size_t from) { return bytes(f.begin() + from, f.end()); }

void refill_policers() {
    for (int i = 0; i < policer_table.count; i++) doStatRound_policer(table_at(&policer_table, i), 0);
}

port2vrf_entry *rec(int port) {
    int32_t k = port;
    int i = table_find(&port2vrf_table, &k);
    return i < 0 ? nullptr : static_cast<port2vrf_entry *>(table_at(&port2vrf_table, i));
}

void add_neigh(int id, int port, const char *dmac, const char *smac) {
    neigh_entry n;
    memset(&n, 0, sizeof n);
    n.id = id;
    n.cmd = 1;
    n.port = port;
    n.aclport = port;
    bytes d = hx(dmac), s = hx(smac);
    memcpy(n.dmac, d.data(), 6);
    memcpy(n.smac, s.data(), 6);
    table_add(&neigh_table, &n);
}

const bytes arpBody = hx("0001080006040001 aabbccddeeff 0a000001 000000000000 0a000002");

class Ingress : public ::testing::Test {
protected:
    void SetUp() override { th_setup(4, 3); }
    ifaceStat_entry &st(int p) { return *ifaceStat[p]; }
};

}  // namespace

TEST_F(Ingress, CpuFrameLeavesNamedPortWithoutHeaderOrEgressPolicy) {
    // A data frame sent out of port 1 would be dropped (its policer has
    // nothing available yet) or tagged; one from the controller is neither.
    th_cmd("rateout add 1 1000 10");
    th_cmd("sgttag add 1");
    bytes f = cat(hx("00000001"), frame(0x0800, ipv4("10.0.0.1", "10.0.0.2", 17, 64, hx("0102"))));
    th_rx(3, f);
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 1);
    EXPECT_EQ(th.sent[0].data, tail(f, 4));
    // Receive counters on the CPU port, transmit counters on port 1, and
    // nothing else anywhere: no ethertype pair, no drop.
    ifaceStat_entry cpu{}, out{};
    cpu.rxBytes = (int64_t)f.size();
    cpu.rxPackets = 1;
    out.txBytes = (int64_t)f.size() - 4;
    out.txPackets = 1;
    EXPECT_EQ(memcmp(&st(3), &cpu, sizeof cpu), 0);
    EXPECT_EQ(memcmp(&st(1), &out, sizeof out), 0);
    EXPECT_EQ(th_ctx()->sgt, -1);
}

// The flow hash of a controller frame is the XOR of its MAC words, so a
// bundle named in its header picks the member by the addresses; a frame
// received on a data port starts from 0.
TEST_F(Ingress, CpuFrameHashPicksTheBundleMember) {
    // D, S: words 02000000 00010200 00000002 -> 02010202, folded to slot 3.
    for (int s = 0; s < 16; s++) th_cmd("portbundle add 50 " + std::to_string(s) + (s == 3 ? " 2" : " 1"));
    th_cmd("loconnifc add 0 50");
    bytes f = frame(0x9000, hx("aabb"));
    th_rx(3, cat(hx("00000032"), f));
    EXPECT_EQ(th_ctx()->hash, 0x02010202u);
    th_rx(0, f);
    EXPECT_EQ(th_ctx()->hash, 0u);
    ASSERT_EQ(th.sent.size(), 2u);
    EXPECT_EQ(th.sent[0].port, 2);
    EXPECT_EQ(th.sent[0].data, f);
    EXPECT_EQ(th.sent[1].port, 1);
    EXPECT_EQ(th.sent[1].data, f);
}

TEST_F(Ingress, CpuFrameTooShortForItsHeaderIsDropped) {
    bytes f = cat(hx("00000001"), frame(0x0800, {}));  // 18 bytes: fits
    th_rx(3, f);
    EXPECT_EQ(th.sent.size(), 1u);
    th_rx(3, bytes(f.begin(), f.end() - 1));  // no full ethertype
    EXPECT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(st(3).dropPackets, 1);
}

// Which ethertypes go to the controller whatever the budget, which only
// while it lasts. Port 1 has no record, port 2 only an option.
TEST_F(Ingress, PuntsWithAndWithoutBudget) {
    th_cmd("tcpmss4in add 2 1400");
    struct {
        uint16_t type;
        bool budgeted;
    } cases[] = {
        {0x0806, false},                   // ARP
        {0x8809, false},                   // slow protocols
        {0x8863, false},                   // PPPoE discovery
        {0x88cc, false},                   // LLDP
        {0x88e5, false}, {0x05db, false},  // an 802.3 length
        {0x05dc, true},                    // the first value that is a type
        {0x9000, true},  {0x8909, true},   // SGT header on a port that expects none
    };
    for (int port : {1, 2}) {
        for (auto &c : cases) {
            SCOPED_TRACE(testing::Message() << "port " << port << " type " << std::hex << c.type);
            bytes f = frame(c.type, hx("00112233"));
            for (int budget : {-1, 0}) {
                punts = budget;
                th.sent.clear();
                int64_t drops = st(port).dropPackets, dropBytes = st(port).dropBytes;
                th_rx(port, f);
                bool sent = !c.budgeted || budget >= 0;
                ASSERT_EQ(th.sent.size(), sent ? 1u : 0u) << "budget " << budget;
                if (sent) {
                    EXPECT_EQ(th.sent[0].port, 3);
                    EXPECT_EQ(th.sent[0].data, punted(port, tail(f, 12)));
                    if (c.budgeted) {
                        EXPECT_EQ(punts, -1);
                    }
                } else {
                    EXPECT_EQ(st(port).dropPackets, drops + 1);
                    EXPECT_EQ(st(port).dropBytes, dropBytes + 6);  // from the ethertype on
                }
            }
        }
    }
}

TEST_F(Ingress, ElevenBudgetedPuntsPerWindow) {
    punts = 10;
    bytes f = frame(0x9000, hx("aa"));
    for (int i = 0; i < 12; i++) th_rx(1, f);
    EXPECT_EQ(th_sent(3).size(), 11u);
    EXPECT_EQ(st(3).txPackets, 11);
    EXPECT_EQ(st(3).txBytes, 11 * (int64_t)(f.size() + 4));
    EXPECT_EQ(st(1).dropPackets, 1);
    EXPECT_EQ(st(1).dropBytes, 3);  // ethertype and one byte
    // ARP still goes up with the budget spent.
    th_rx(1, frame(0x0806, arpBody));
    EXPECT_EQ(th_sent(3).size(), 12u);
}

TEST_F(Ingress, PuntWithoutCpuPortIsLostSilently) {
    cpuPort = 9;
    th_rx(1, frame(0x0806, arpBody));
    EXPECT_TRUE(th.sent.empty());
    EXPECT_EQ(st(1).dropPackets, 0);
}

// IP needs a routed port: anywhere else it is dropped by the dispatch and
// counted as a drop, not as IP.
TEST_F(Ingress, IpOnlyOnRoutedPorts) {
    th_cmd("sgtset add 1 7");  // record with cmd 0
    bytes v4 = frame(0x0800, ipv4("10.0.0.1", "10.0.0.2", 17, 64, hx("0102")));
    bytes v6 = frame(0x86dd, ipv6("2001:db8::1", "2001:db8::2", 17, 64, hx("0102")));
    for (int port : {0, 1}) {
        th_rx(port, v4);
        th_rx(port, v6);
        EXPECT_EQ(st(port).dropPackets, 2) << port;
        EXPECT_EQ(st(port).dropBytes, (int64_t)(v4.size() + v6.size() - 24)) << port;
        EXPECT_EQ(st(port).ipv4Packets, 0) << port;
        EXPECT_EQ(st(port).ipv6Packets, 0) << port;
    }
    EXPECT_TRUE(th.sent.empty());
    th_cmd("portvrf add 1 9");
    th_rx(1, v4);
    th_rx(1, v6);
    EXPECT_EQ(st(1).ipv4Packets, 1);
    EXPECT_EQ(st(1).ipv4Bytes, (int64_t)v4.size());
    EXPECT_EQ(st(1).ipv6Packets, 1);
    EXPECT_EQ(st(1).ipv6Bytes, (int64_t)v6.size());
}

// The counter pair of a row: counted when the frame is passed on for MPLS
// and NSH (gated by the port option), whenever the row is taken for TEB,
// PolKA and PPPoE.
TEST_F(Ingress, DispatchCounterPairs) {
    bytes mpls = frame(0x8847, hx("00010140 45000014"));
    bytes nsh = frame(0x894f, hx("0fc60103 00000aff"));
    bytes teb = frame(0x6558, frame(0x0806, arpBody));
    bytes polka = frame(0x8842, hx("00 40 0800 00000000000000000000000000000000"));
    bytes pppoe = frame(0x8864, hx("1100 0001 0002 0021"));

    th_rx(0, mpls);
    th_rx(0, nsh);
    th_rx(0, teb);
    th_rx(0, polka);
    th_rx(0, pppoe);
    EXPECT_EQ(st(0).mplsPackets, 0);
    EXPECT_EQ(st(0).nshPackets, 0);
    EXPECT_EQ(st(0).tebPackets, 1);
    EXPECT_EQ(st(0).tebBytes, (int64_t)teb.size());
    EXPECT_EQ(st(0).polkaPackets, 1);
    EXPECT_EQ(st(0).pppoePackets, 1);
    EXPECT_EQ(st(0).pppoeBytes, (int64_t)pppoe.size());
    // MPLS, NSH, TEB and PolKA without a record are dropped by the dispatch.
    EXPECT_GE(st(0).dropPackets, 4);

    th_cmd("mplspack add 1 1");
    th_cmd("nshpack add 1 1");
    th_rx(1, mpls);
    th_rx(1, nsh);
    EXPECT_EQ(st(1).mplsPackets, 1);
    EXPECT_EQ(st(1).mplsBytes, (int64_t)mpls.size());
    EXPECT_EQ(st(1).nshPackets, 1);
    EXPECT_EQ(st(1).nshBytes, (int64_t)nsh.size());
    th_cmd("mplspack add 1 0");
    int64_t drops = st(1).dropPackets;
    th_rx(1, mpls);
    EXPECT_EQ(st(1).mplsPackets, 1);
    EXPECT_EQ(st(1).dropPackets, drops + 1);
}

TEST_F(Ingress, VlanDemuxAndPuntFromSubinterface) {
    th_cmd("portvlan add 200 1 291");
    // VLAN id 0x123 with priority 5 and the drop-eligible bit set.
    bytes f = frame(0x8100, cat(hx("b123 0806"), arpBody));
    th_rx(1, f);
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].data, punted(200, tail(f, 16)));
    EXPECT_EQ(st(1).vlanPackets, 1);
    EXPECT_EQ(st(1).vlanBytes, (int64_t)f.size());
    vlanin_entry *in = static_cast<vlanin_entry *>(table_at(&vlanin_table, 0));
    EXPECT_EQ(in->packets, 1);
    EXPECT_EQ(in->bytes, (int64_t)f.size());
    EXPECT_EQ(th_ctx()->hash, 0x123u);

    // Another tag, or the same tag on another port, has no mapping.
    th_rx(1, frame(0x8100, cat(hx("0124 0806"), arpBody)));
    th_rx(2, f);
    EXPECT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(st(1).vlanPackets, 2);
    EXPECT_EQ(st(1).dropPackets, 1);
    EXPECT_EQ(st(1).dropBytes, (int64_t)f.size() - 12);
    EXPECT_EQ(st(2).vlanPackets, 1);
    EXPECT_EQ(st(2).dropPackets, 1);

    // Once deleted, the tag is unknown again.
    th_cmd("portvlan del 200 1 291");
    th_rx(1, f);
    EXPECT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(st(1).dropPackets, 2);
}

TEST_F(Ingress, QinqTakesThreePasses) {
    th_cmd("portvlan add 200 1 20");
    th_cmd("portqinq add 300 1 200 20 10");
    bytes f = frame(0x8100, cat(hx("0014 8100 000a 0806"), arpBody));
    th_rx(1, f);
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].data, punted(300, tail(f, 20)));
    EXPECT_EQ(st(1).vlanPackets, 2);
    EXPECT_EQ(th_ctx()->hash, 20u ^ 10u);
    // The inner tag alone on the physical port is not the QinQ subinterface.
    th_rx(1, frame(0x8100, cat(hx("000a 0806"), arpBody)));
    EXPECT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(st(1).dropPackets, 1);
}

// A tag chain that consumes more than 498 bytes of headers reaches the
// dispatch beyond position 1022 and is dropped.
TEST_F(Ingress, PositionBoundAfter124Tags) {
    for (int k = 1; k <= 125; k++) {
        int parent = k == 1 ? 1 : 1000 + k - 1;
        th_cmd("portvlan add " + std::to_string(1000 + k) + " " + std::to_string(parent) + " 7");
    }
    for (int tags : {124, 125}) {
        SCOPED_TRACE(tags);
        bytes inner = cat(hx("0806"), arpBody);
        bytes body;
        for (int k = 0; k < tags - 1; k++) body = cat(body, hx("0007 8100"));
        body = cat(cat(body, hx("0007")), inner);
        th.sent.clear();
        int64_t drops = st(1).dropPackets;
        th_rx(1, frame(0x8100, body));
        if (tags == 124) {
            ASSERT_EQ(th.sent.size(), 1u);
            EXPECT_EQ(th.sent[0].data, punted(1000 + tags, inner));
        } else {
            EXPECT_TRUE(th.sent.empty());
            EXPECT_EQ(st(1).dropPackets, drops + 1);
        }
    }
}

// Each step reads only what the frame has: one byte short of a bound is a
// counted drop with nothing sent, the bound itself goes through.
TEST_F(Ingress, ShortFramesAtEveryBound) {
    th_cmd("portvlan add 200 1 5");
    th_cmd("sgttag add 2");
    th_cmd("portbridge add 0 9");
    struct {
        const char *why;
        int port;
        bytes full;  // the shortest frame the step accepts
    } cases[] = {
        {"ethertype", 1, frame(0x0806, {})},
        {"VLAN tag and inner type", 1, frame(0x8100, hx("0005 0806"))},
        {"SGT header", 2, frame(0x8909, hx("01010001 0005 0806"))},
        {"inner Ethernet header", 0, frame(0x6558, hx("020000000003 020000000004 0806"))},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.why);
        th.sent.clear();
        int64_t drops = st(c.port).dropPackets;
        th_rx(c.port, bytes(c.full.begin(), c.full.end() - 1));
        EXPECT_TRUE(th.sent.empty());
        EXPECT_EQ(st(c.port).dropPackets, drops + 1);
        th_rx(c.port, c.full);
        // The bridge is not ours; the others end in an ARP punt.
        if (c.port != 0) {
            EXPECT_EQ(th.sent.size(), 1u);
        } else {
            EXPECT_EQ(st(0).tebPackets, 2);
        }
    }
    // Nothing at all, and less than a MAC pair.
    int64_t drops = st(1).dropPackets;
    th_ctx()->stat = ifaceStat[1];
    processDataPacket(th_ctx(), 0, 1);  // the test host cannot copy an empty frame
    th_rx(1, hx("0200000000"));
    EXPECT_EQ(st(1).dropPackets, drops + 2);
    // The cut ARP and VLAN frames had 1 and 5 bytes from the ethertype on;
    // the last two have none.
    EXPECT_EQ(st(1).dropBytes, 1 + 5);
}

TEST_F(Ingress, SgtHeaderCheckedRemovedAndOverridden) {
    th_cmd("sgttag add 1");
    th_cmd("loconnifc add 1 2");
    th_cmd("sgttag add 2");
    bytes inner = cat(hx("0806"), arpBody);
    bytes tagged = frame(0x8909, cat(hx("01010001 0005"), inner));

    // Untagged, or a header with other version/length/option: dropped.
    for (bytes bad : {frame(0x0806, arpBody), frame(0x8909, cat(hx("01020001 0005"), inner)),
                      frame(0x8909, cat(hx("01010002 0005"), inner))}) {
        th_rx(1, bad);
    }
    EXPECT_TRUE(th.sent.empty());
    EXPECT_EQ(st(1).dropPackets, 3);

    // The received tag travels with the frame and is sent on port 2.
    th_rx(1, tagged);
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 2);
    EXPECT_EQ(th.sent[0].data, cat(hx(std::string(D) + S + "8909 01010001 0005"), inner));

    th_cmd("sgtset add 1 100");
    th_rx(1, tagged);
    ASSERT_EQ(th.sent.size(), 2u);
    EXPECT_EQ(th.sent[1].data, cat(hx(std::string(D) + S + "8909 01010001 0064"), inner));

    // sgtset alone gives untagged frames a tag too.
    th_cmd("sgttag del 1");
    th_rx(1, frame(0x0806, arpBody));
    ASSERT_EQ(th.sent.size(), 3u);
    EXPECT_EQ(th.sent[2].data, cat(hx(std::string(D) + S + "8909 01010001 0064"), inner));
}

// Mirror copies go out of the monitor port before the frame goes its way
// (here: out of port 0).
TEST_F(Ingress, MirrorIntervals) {
    th_cmd("loconnifc add 1 0");
    bytes f = frame(0x9000, hx("00112233445566778899"));
    struct {
        int interval;
        std::vector<int> mirrored;  // frame numbers from 1
    } cases[] = {
        {1, {1, 2, 3, 4, 5, 6, 7}}, {3, {1, 4, 7}}, {0, {1, 2, 3, 4, 5, 6, 7}},  // no interval: every frame
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.interval);
        th_cmd("monitor add 1 2 0 0 " + std::to_string(c.interval) + " 1000");
        rec(1)->monitorCount = 0;
        std::vector<int> seen;
        for (int i = 1; i <= 7; i++) {
            th.sent.clear();
            th_rx(1, f);
            ASSERT_EQ(th_sent(0).size(), 1u);
            EXPECT_EQ(th_sent(0)[0], f);
            if (!th_sent(2).empty()) {
                EXPECT_EQ(th_sent(2)[0], f);
                seen.push_back(i);
            }
        }
        EXPECT_EQ(seen, c.mirrored);
    }
    EXPECT_EQ(st(1).dropPackets, 0);

    // Truncation counts from the ethertype on; a delete stops the copies.
    th_cmd("monitor add 1 2 0 0 1 4");
    th.sent.clear();
    th_rx(1, f);
    ASSERT_EQ(th_sent(2).size(), 1u);
    EXPECT_EQ(th_sent(2)[0], bytes(f.begin(), f.begin() + 16));
    th_cmd("monitor del 1 2 0 0 1 4");
    th.sent.clear();
    th_rx(1, f);
    EXPECT_TRUE(th_sent(2).empty());
    EXPECT_EQ(th_sent(0).size(), 1u);
}

TEST_F(Ingress, MirrorOfSubinterfaceStartsAfterTheTag) {
    th_cmd("portvlan add 200 1 5");
    th_cmd("monitor add 200 2 0 0 1 1000");
    bytes f = frame(0x8100, cat(hx("0005 0806"), arpBody));
    th_rx(1, f);
    ASSERT_EQ(th_sent(2).size(), 1u);
    EXPECT_EQ(th_sent(2)[0], cat(hx(std::string(D) + S), tail(f, 16)));
    EXPECT_EQ(th_sent(3).size(), 1u);  // and the frame itself is punted
}

TEST_F(Ingress, MirrorWithoutSpareBufferDropsTheFrame) {
    th_cmd("loconnifc add 1 0");
    th_cmd("monitor add 1 2 0 0 1 1000");
    packetContext *c = th_ctx();
    c->spareBuf[2] = nullptr;  // the host took spare slot 3
    bytes f = frame(0x9000, hx("0011"));
    th_rx(1, f);
    EXPECT_TRUE(th.sent.empty());
    EXPECT_EQ(st(1).dropPackets, 1);
    EXPECT_EQ(st(1).dropBytes, 4);
}

TEST_F(Ingress, IngressPolicerOneFrameThenDropUntilRefill) {
    th_cmd("ratein add 1 1000 100");          // 1000 bytes per tick
    bytes f = frame(0x0806, bytes(1486, 0));  // 1500 bytes, 1486 charged
    th_rx(1, f);
    EXPECT_TRUE(th.sent.empty()) << "nothing available before the first refill";
    EXPECT_EQ(st(1).dropPackets, 1);
    refill_policers();
    th_rx(1, f);
    th_rx(1, f);
    EXPECT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(st(1).dropPackets, 2);
    policer_entry *p = static_cast<policer_entry *>(table_at(&policer_table, 0));
    EXPECT_EQ(p->available, 1000 - 1486);
    refill_policers();
    th_rx(1, f);
    EXPECT_EQ(th.sent.size(), 2u);
    // Without ratein the port is not policed any more.
    th_cmd("ratein del 1 1000 100");
    th_rx(1, f);
    th_rx(1, f);
    EXPECT_EQ(th.sent.size(), 4u);
}

TEST_F(Ingress, PortZeroIsNeverPolicedOnIngress) {
    th_cmd("ratein add 0 1000 100");
    EXPECT_EQ(rec(0)->ratein, 0);
    th_rx(0, frame(0x0806, arpBody));
    EXPECT_EQ(th.sent.size(), 1u);
}

TEST_F(Ingress, LocalConnectToPortSendsFrameUnchanged) {
    th_cmd("loconnifc add 1 2");
    bytes f = frame(0x0800, ipv4("10.0.0.1", "10.0.0.2", 6, 1, hx("0102")));
    th_rx(1, f);
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 2);
    EXPECT_EQ(th.sent[0].data, f);
    EXPECT_EQ(st(1).ipv4Packets, 0);
}

TEST_F(Ingress, LocalConnectToNeighbour) {
    th_cmd("loconnnei add 1 5000");
    bytes f = frame(0x0806, arpBody);
    th_rx(1, f);
    EXPECT_TRUE(th.sent.empty());
    EXPECT_EQ(st(1).dropPackets, 1);
    add_neigh(5000, 2, "0a0000000001", "0a0000000002");
    th_rx(1, f);
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 2);
    EXPECT_EQ(th.sent[0].data, cat(hx("0a0000000001 0a0000000002"), tail(f, 12)));
}

// Cross-connect: the received frame without its tag becomes the payload of
// a two-label pseudowire: outer label, inner label with bottom of stack.
TEST_F(Ingress, CrossConnectBuildsPseudowire) {
    th_cmd("portvlan add 200 1 5");
    th_cmd("xconnect add 200 0 5000 100 77 200");
    bytes f = frame(0x8100, cat(hx("0005 0806"), arpBody));
    th_rx(1, f);
    EXPECT_TRUE(th.sent.empty());
    EXPECT_EQ(st(1).dropPackets, 1);
    add_neigh(5000, 2, "0a0000000001", "0a0000000002");
    th_rx(1, f);
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 2);
    bytes inner = cat(hx(std::string(D) + S), tail(f, 16));
    EXPECT_EQ(th.sent[0].data, cat(hx("0a0000000001 0a0000000002 8847 000640ff 000c81ff"), inner));
}
