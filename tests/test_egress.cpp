// Egress: egress policy and SGT header, VLAN and QinQ tagging, bundle
// members, hairpin recirculation, and the raw-frame hash.
#include <gtest/gtest.h>

#include <cstring>

#include "pipeline/ports.h"
#include "quarx.h"
#include "runtime/drops.h"
#include "testhost.h"

namespace {

const char *D = "020000000001";
const char *S = "020000000002";
const bytes macs = hx(std::string(D) + S);

const bytes arpBody = hx("0001080006040001 aabbccddeeff 0a000001 000000000000 0a000002");

// Hand a frame to send2subif as a feature would: the MAC pair in
// headerBuf, the ethertype field at 524, the given hash and tag.
void egress(int port, uint16_t type, const bytes &payload, int sgt = 0, uint32_t hash = 0) {
    packetContext *c = th_ctx();
    bytes f = eth(D, S, type, payload);
    memcpy(c->packetBuf + QX_HEADROOM, f.data(), f.size());
    memcpy(c->headerBuf, f.data(), 12);
    c->sgt = sgt;
    c->hash = hash;
    send2subif(c, port, QX_HEADROOM + 12, (int)f.size(), type);
    foldCounters();
}

policer_entry *policer(int dir, int meter) {
    int32_t k[3] = {0, dir, meter};
    int i = table_find(&policer_table, k);
    return i < 0 ? nullptr : static_cast<policer_entry *>(table_at(&policer_table, i));
}

template <class T>
T *first(table_head &t, int32_t key) {
    int i = table_find(&t, &key);
    return i < 0 ? nullptr : static_cast<T *>(table_at(&t, i));
}

int64_t all_tx() {
    int64_t n = 0;
    for (int p = 0; p < dataPorts; p++) n += ifaceStat[p]->txPackets + ifaceStat[p]->txBytes;
    return n;
}

class Egress : public ::testing::Test {
protected:
    void SetUp() override { th_setup(4, 3); }
};

}  // namespace

TEST_F(Egress, PlainPortWritesMacsAndCounts) {
    egress(1, 0x0806, arpBody);
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 1);
    EXPECT_EQ(th.sent[0].data, eth(D, S, 0x0806, arpBody));
    EXPECT_EQ(ifaceStat[1]->txPackets, 1);
    EXPECT_EQ(ifaceStat[1]->txBytes, 14 + (int64_t)arpBody.size());
}

TEST_F(Egress, HostTakingTheBufferEmptiesTheSlot) {
    th.sendTakes = true;
    egress(1, 0x0806, arpBody);
    EXPECT_EQ(th.taken, 1);
    EXPECT_EQ(th_ctx()->packetBuf, nullptr);
    EXPECT_EQ(th_ctx()->packetHandle, nullptr);
}

// A position without room for the headers in front, or past the frame's
// end, is a caller's fault: nothing is written or sent.
TEST_F(Egress, PositionOutsideTheWindowSendsNothing) {
    packetContext *c = th_ctx();
    c->sgt = 0;
    send2subif(c, 1, 51, 100, 0x0806);
    send2subif(c, 1, QX_HEADROOM + 101, 100, 0x0806);
    EXPECT_TRUE(th.sent.empty());
    send2subif(c, 1, QX_HEADROOM + 100, 100, 0x0806);  // just the MAC pair
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].data.size(), 12u);
}

// Only the host's data ports take frames; the others, inside the range of
// ports with a summary slot or past it, with or without a record, are
// counted as no-port drops.
TEST_F(Egress, PortsPastTheDataPortsSendNothing) {
    ASSERT_EQ(th_cmd("portvrf add 9 5"), 0);
    auto noPort = [] {
        int64_t n = 0;
        for (int p = -1; p < QX_MAX_PORTS; p++) n += drops_total(p, DR_NO_PORT).dropped;
        return n;
    };
    int64_t before = noPort();
    const int ports[] = {4, 9, 127, 128, 200, -1};
    for (int port : ports) egress(port, 0x0806, arpBody);
    EXPECT_TRUE(th.sent.empty());
    EXPECT_EQ(noPort() - before, (int64_t)(sizeof ports / sizeof ports[0]));
    egress(3, 0x0806, arpBody);  // the last data port
    EXPECT_EQ(th.sent.size(), 1u);
}

TEST_F(Egress, SgtHeaderGoesBetweenMacsAndEthertype) {
    th_cmd("sgttag add 1");
    egress(1, 0x0806, arpBody, 100);
    egress(1, 0x0806, arpBody, 0x12345);  // low 16 bits only
    egress(1, 0x0806, arpBody, -1);       // no tag: no header
    ASSERT_EQ(th.sent.size(), 3u);
    EXPECT_EQ(th.sent[0].data, cat(cat(macs, hx("8909 01010001 0064 0806")), arpBody));
    EXPECT_EQ(th.sent[1].data, cat(cat(macs, hx("8909 01010001 2345 0806")), arpBody));
    EXPECT_EQ(th.sent[2].data, eth(D, S, 0x0806, arpBody));
}

TEST_F(Egress, EgressPolicerPassesOneFrameOfAnyLengthThenDropsSilently) {
    th_cmd("rateout add 1 1000 100");
    egress(1, 0x0806, arpBody);
    EXPECT_TRUE(th.sent.empty()) << "nothing available before the refill";
    policer(6, 1)->available = 1;
    egress(1, 0x0806, bytes(3000, 0));
    egress(1, 0x0806, arpBody);
    EXPECT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(policer(6, 1)->available, 1 - 3002);  // charged from the ethertype on
    EXPECT_EQ(ifaceStat[1]->txPackets, 1);
    EXPECT_EQ(ifaceStat[1]->dropPackets, 0);
    // A frame without a tag is never charged.
    egress(1, 0x0806, arpBody, -1);
    EXPECT_EQ(th.sent.size(), 2u);
    EXPECT_EQ(policer(6, 1)->available, 1 - 3002);
    // A port naming a policer that is gone drops everything.
    policer_entry key{};
    key.dir = 6;
    key.meter = 1;
    table_del(&policer_table, &key);
    egress(1, 0x0806, arpBody);
    EXPECT_EQ(th.sent.size(), 2u);
}

TEST_F(Egress, VlanTagIsWrittenUnmaskedAndCounted) {
    th_cmd("portvlan add 10 1 5000");
    egress(10, 0x0806, arpBody, 0, 0x10000);
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 1);
    EXPECT_EQ(th.sent[0].data, cat(cat(macs, hx("8100 1388 0806")), arpBody));
    EXPECT_EQ(th_ctx()->hash, 0x10000u ^ 5000u);
    vlanout_entry *vo = first<vlanout_entry>(vlanout_table, 10);
    ASSERT_NE(vo, nullptr);
    EXPECT_EQ(vo->packets, 1);
    EXPECT_EQ(vo->bytes, 14 + (int64_t)arpBody.size());
    EXPECT_EQ(ifaceStat[1]->txBytes, 18 + (int64_t)arpBody.size());

    // Re-adding restarts the counters; once deleted, the subinterface
    // number is no port at all.
    th_cmd("portvlan add 10 1 5000");
    EXPECT_EQ(first<vlanout_entry>(vlanout_table, 10)->packets, 0);
    th_cmd("portvlan del 10 1 5000");
    EXPECT_EQ(table_count(&vlanout_table), 0);
    EXPECT_EQ(table_count(&vlanin_table), 0);
    egress(10, 0x0806, arpBody);
    EXPECT_EQ(th.sent.size(), 1u);
}

// QinQ: outer tag first on the wire, both 0x8100; the outer
// subinterface's SGT header goes between the two tags.
TEST_F(Egress, QinqPushesInnerThenOuterWithOuterPolicyBetween) {
    th_cmd("portvlan add 20 1 20");
    th_cmd("portqinq add 30 1 20 20 10");
    egress(30, 0x0806, arpBody, 7, 0xff00);
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].data, cat(cat(macs, hx("8100 0014 8100 000a 0806")), arpBody));
    EXPECT_EQ(th_ctx()->hash, 0xff00u ^ 10u ^ 20u);

    th_cmd("sgttag add 20");
    egress(30, 0x0806, arpBody, 7);
    ASSERT_EQ(th.sent.size(), 2u);
    EXPECT_EQ(th.sent[1].data, cat(cat(macs, hx("8100 0014 8909 01010001 0007 8100 000a 0806")), arpBody));
    // Frames sent to the outer subinterface itself are tagged once.
    egress(20, 0x0806, arpBody, 7);
    EXPECT_EQ(th.sent[2].data, cat(cat(macs, hx("8100 0014 8909 01010001 0007 0806")), arpBody));
}

// Each port on the way is charged for the frame as it stands when its
// egress step runs: from the ethertype field on, with the headers of the
// ports before it but not its own or those that follow.
TEST_F(Egress, EgressPolicersChargeTheFrameAsItStandsAtEachPort) {
    th_cmd("portvlan add 20 50 20");
    th_cmd("portqinq add 30 50 20 20 10");
    for (int s = 0; s < 16; s++) th_cmd("portbundle add 50 " + std::to_string(s) + " 1");
    th_cmd("sgttag add 30");
    for (int p : {30, 20, 50, 1}) {
        th_cmd("rateout add " + std::to_string(p) + " 1000 100");
        policer(6, p)->available = 1000;
    }
    egress(30, 0x0806, arpBody, 7);
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 1);
    EXPECT_EQ(th.sent[0].data, cat(cat(macs, hx("8100 0014 8100 000a 8909 01010001 0007 0806")), arpBody));
    const int64_t body = 2 + (int64_t)arpBody.size();
    EXPECT_EQ(policer(6, 30)->available, 1000 - body);                // before its own header
    EXPECT_EQ(policer(6, 20)->available, 1000 - (body + 8 + 4));      // header and inner tag
    EXPECT_EQ(policer(6, 50)->available, 1000 - (body + 8 + 4 + 4));  // and the outer tag
    EXPECT_EQ(policer(6, 1)->available, 1000 - (body + 8 + 4 + 4));   // the member, the same frame
}

TEST_F(Egress, UnregisteredPortsDropWithoutCounters) {
    th_cmd("portvlan add 10 7 5");    // parent beyond the data ports
    th_cmd("portbundle add 11 0 9");  // member beyond the data ports
    for (int s = 1; s < 16; s++) th_cmd("portbundle add 11 " + std::to_string(s) + " 9");
    egress(10, 0x0806, arpBody);
    egress(11, 0x0806, arpBody);
    egress(-1, 0x0806, arpBody);
    egress(4, 0x0806, arpBody);
    EXPECT_TRUE(th.sent.empty());
    EXPECT_EQ(all_tx(), 0);
    // The logical ports on the way did count.
    EXPECT_EQ(first<vlanout_entry>(vlanout_table, 10)->packets, 1);
    EXPECT_EQ(first<bundle_entry>(bundle_table, 11)->packets, 1);
}

TEST_F(Egress, BundleSlotFold) {
    struct {
        uint32_t hash;
        int slot;
    } cases[] = {
        {0x1234, 4},                                                          // x = 0x1234, y = 0x26
        {0, 0},          {0x00000003, 3}, {0x0000000c, 12}, {0x00030000, 3},  // the high half folds onto the low one
        {0x00000300, 3}, {0x00000030, 3}, {0xffffffff, 0},
    };
    for (auto &c : cases) EXPECT_EQ(bundle_slot(c.hash), c.slot) << std::hex << c.hash;
}

TEST_F(Egress, BundleMemberByFlow) {
    for (int s = 0; s < 16; s++) th_cmd("portbundle add 50 " + std::to_string(s) + (s < 8 ? " 1" : " 2"));
    egress(50, 0x0806, arpBody, 0, 3);
    egress(50, 0x0806, arpBody, 0, 12);
    ASSERT_EQ(th.sent.size(), 2u);
    EXPECT_EQ(th.sent[0].port, 1);
    EXPECT_EQ(th.sent[1].port, 2);
    EXPECT_EQ(th.sent[0].data, eth(D, S, 0x0806, arpBody));
    bundle_entry *b = first<bundle_entry>(bundle_table, 50);
    EXPECT_EQ(b->cmd, 1);
    EXPECT_EQ(b->packets, 2);
    EXPECT_EQ(b->bytes, 2 * (14 + (int64_t)arpBody.size()));

    // Slots are taken modulo 16; deleting removes the whole bundle.
    th_cmd("portbundle add 50 17 3");  // slot 1
    th_cmd("portbundle add 50 16 0");  // slot 0
    EXPECT_EQ(b->members[1], 3);
    EXPECT_EQ(b->members[0], 0);
    EXPECT_EQ(b->packets, 2) << "changing a slot keeps the counters";
    th_cmd("portbundle del 50");
    EXPECT_EQ(first<bundle_entry>(bundle_table, 50), nullptr);
}

TEST_F(Egress, BundleWithOneSlotSendsTheRestToPortZero) {
    th_cmd("portbundle add 50 4 2");
    egress(50, 0x0806, arpBody, 0, 0x1234);
    egress(50, 0x0806, arpBody, 0, 5);
    ASSERT_EQ(th.sent.size(), 2u);
    EXPECT_EQ(th.sent[0].port, 2);
    EXPECT_EQ(th.sent[1].port, 0);
}

TEST_F(Egress, BundleMemberGetsItsOwnEgressPolicy) {
    for (int s = 0; s < 16; s++) th_cmd("portbundle add 50 " + std::to_string(s) + " 1");
    th_cmd("sgttag add 1");
    th_cmd("sgttag add 50");
    egress(50, 0x0806, arpBody, 9);
    ASSERT_EQ(th.sent.size(), 1u);
    // Bundle's header first (inner), then the member's.
    EXPECT_EQ(th.sent[0].data, cat(cat(macs, hx("8909 01010001 0009 8909 01010001 0009 0806")), arpBody));
}

// A hairpin receives the frame again on its peer port, with the MAC
// addresses as the sender wrote them and the counters of the port where
// the frame first came in.
TEST_F(Egress, HairpinPairRecirculates) {
    th_cmd("hairpin add 10 11");
    th_cmd("hairpin add 11 10");
    th_ctx()->stat = ifaceStat[0];
    egress(10, 0x0806, arpBody);
    ASSERT_EQ(th.sent.size(), 1u);
    bytes f = eth(D, S, 0x0806, arpBody);
    EXPECT_EQ(th.sent[0].port, 3);
    bytes hdr = hx("0000000b");
    EXPECT_EQ(th.sent[0].data, cat(hdr, f));
    EXPECT_EQ(ifaceStat[0]->rxPackets, 1);
    EXPECT_EQ(ifaceStat[0]->rxBytes, (int64_t)f.size());
    EXPECT_EQ(first<bundle_entry>(bundle_table, 10)->packets, 1);

    egress(11, 0x0806, arpBody);
    ASSERT_EQ(th.sent.size(), 2u);
    EXPECT_EQ(th.sent[1].data, cat(hx("0000000a"), f));
    // The derived contexts gave their buffers back.
    for (int i = 0; i < 4; i++) EXPECT_NE(th_ctx()->spareBuf[i], nullptr) << i;
}

TEST_F(Egress, HairpinRecirculatesIntoThePeersMode) {
    th_cmd("hairpin add 10 11");
    th_cmd("loconnifc add 11 2");
    th_ctx()->stat = ifaceStat[0];
    egress(10, 0x0800, ipv4("10.0.0.1", "10.0.0.2", 17, 64, hx("0102")), 0, 0);
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 2);
    EXPECT_EQ(th.sent[0].data, eth(D, S, 0x0800, ipv4("10.0.0.1", "10.0.0.2", 17, 64, hx("0102"))));
}

// A loop of hairpins ends after three nested passes, silently.
TEST_F(Egress, HairpinLoopEndsAtThreeNestedPasses) {
    th_cmd("hairpin add 10 11");
    th_cmd("loconnifc add 11 10");
    th_ctx()->stat = ifaceStat[0];
    egress(10, 0x0806, arpBody);
    EXPECT_TRUE(th.sent.empty());
    EXPECT_EQ(ifaceStat[0]->rxPackets, 3);
    EXPECT_EQ(ifaceStat[0]->dropPackets, 0);
    EXPECT_EQ(first<bundle_entry>(bundle_table, 10)->packets, 4);
}

TEST_F(Egress, HairpinWithoutSpareSlotCallsNoHostFunction) {
    th_cmd("hairpin add 10 11");
    th_ctx()->stat = ifaceStat[0];
    th_ctx()->spareBuf[2] = nullptr;
    int allocs = th.allocCalls;
    egress(10, 0x0806, arpBody);
    EXPECT_TRUE(th.sent.empty());
    EXPECT_EQ(th.allocCalls, allocs);
    EXPECT_EQ(ifaceStat[0]->rxPackets, 0);
}

TEST_F(Egress, PortbundleTurnsHairpinIntoBundle) {
    th_cmd("hairpin add 10 2");
    th_cmd("portbundle add 10 0 1");
    egress(10, 0x0806, arpBody, 0, 0);  // slot 0: the new member
    egress(10, 0x0806, arpBody, 0, 1);  // slot 1: still the old peer
    ASSERT_EQ(th.sent.size(), 2u);
    EXPECT_EQ(th.sent[0].port, 1);
    EXPECT_EQ(th.sent[1].port, 2);
    EXPECT_EQ(th.sent[1].data, eth(D, S, 0x0806, arpBody));
    th_cmd("hairpin del 10");
    EXPECT_EQ(first<bundle_entry>(bundle_table, 10), nullptr);
}

TEST_F(Egress, BundleVlanMapsEachMemberToTheSubinterface) {
    th_cmd("bundlevlan add 1 5 200");
    th_cmd("bundleqinq add 2 5 200");
    for (int p : {1, 2}) {
        th.sent.clear();
        th_ctx()->stat = ifaceStat[p];
        th_rx(p, eth(D, S, 0x8100, cat(hx("0005 0806"), arpBody)));
        ASSERT_EQ(th.sent.size(), 1u) << p;
        EXPECT_EQ(bytes(th.sent[0].data.begin(), th.sent[0].data.begin() + 4), hx("000000c8"));
    }
    th_cmd("bundlevlan del 1 5 200");
    th.sent.clear();
    th_rx(1, eth(D, S, 0x8100, cat(hx("0005 0806"), arpBody)));
    EXPECT_TRUE(th.sent.empty());
}

// The hash a host may use to spread frames: MACs, VLAN id, and the
// addresses or label or session of the payload, folded to 8 bits.
TEST(HashDataPacket, Cases) {
    const std::string zero = "000000000000";
    bytes ip4 = ipv4("0.0.0.1", "0.0.0.2", 17, 64, bytes(8, 0));
    bytes ip6 = ipv6("::1", "::2", 17, 64, bytes(8, 0));
    const bytes sgt = hx("01010001 4444");
    struct {
        const char *why;
        bytes frame;
        int hash;
    } cases[] = {
        {"ARP: MACs only", eth("010203040506", "0708090a0b0c", 0x0806, arpBody), 0x0c},
        {"ARP: payload ignored", eth("010203040506", "0708090a0b0c", 0x0806, bytes(28, 0xee)), 0x0c},
        {"IPv4 addresses", eth(zero, zero, 0x0800, ip4), 0x03},
        {"tagged IPv4: 12-bit VLAN id", eth(zero, zero, 0x8100, cat(hx("f123 0800"), ip4)), 0x21},
        {"SGT-wrapped IPv4", eth(zero, zero, 0x8909, cat(cat(sgt, hx("0800")), ip4)), 0x03},
        {"tagged SGT-wrapped IPv4", eth(zero, zero, 0x8100, cat(cat(hx("0123 8909"), sgt), cat(hx("0800"), ip4))),
         0x21},
        {"IPv6 addresses", eth(zero, zero, 0x86dd, ip6), 0x03},
        {"MPLS label", eth(zero, zero, 0x8847, hx("12345140 00000000")), 0x67},
        {"PPPoE session", eth(zero, zero, 0x8864, hx("1100 abcd 0002 0021")), 0x66},
        {"other type", eth(zero, zero, 0x9000, hx("ffffffff ffffffff")), 0x00},
    };
    for (auto &c : cases) {
        bytes f = c.frame;
        f.resize(128, 0);
        EXPECT_EQ(hashDataPacket(f.data()), c.hash) << c.why;
    }
}

// macsec_apply, the exported egress policy of one port: 0 to go on (with
// the SGT header written in front and pos and ethtyp moved to it), 1 when
// the port's policer dropped the frame, which is then counted under its
// reason.
TEST_F(Egress, MacsecApplyKeepsItsContract) {
    th_cmd("sgttag add 1");
    th_cmd("rateout add 3 1000 100");
    auto policerDrops = [] {
        int64_t n = 0;
        for (int p = -1; p < dataPorts; p++) n += drops_total(p, DR_EGRESS_POLICER).dropped;
        return n;
    };
    struct {
        int port;
        int sgt;
        int ret;
        int moved;  // bytes the ethertype position moved back
        const char *why;
    } cases[] = {
        {1, 100, 0, 8, "a tagged frame gets the SGT header"},
        {1, -1, 0, 0, "a frame of the controller's is left alone"},
        {2, 100, 0, 0, "a port without a record has no policy"},
        {3, 100, 1, 0, "the policer without tokens drops"},
    };
    packetContext *c = th_ctx();
    for (auto &t : cases) {
        int64_t was = policerDrops();
        memset(c->packetBuf + QX_HEADROOM, 0, 64);
        c->sgt = t.sgt;
        int pos = QX_HEADROOM + 12, ethtyp = 0x0806;
        EXPECT_EQ(macsec_apply(c, t.port, &pos, 64, &ethtyp), t.ret) << t.why;
        EXPECT_EQ(pos, QX_HEADROOM + 12 - t.moved) << t.why;
        EXPECT_EQ(ethtyp, t.moved != 0 ? 0x8909 : 0x0806) << t.why;
        if (t.moved != 0) {
            EXPECT_EQ(bytes(c->packetBuf + pos, c->packetBuf + pos + 8), hx("8909 01010001 0064")) << t.why;
        }
        EXPECT_EQ(policerDrops() - was, t.ret) << t.why;
    }
}
