// Neighbour commands, their host routes, and send2neigh's plain case with
// the logical interface's egress policy.
#include <arpa/inet.h>
#include <cstring>

#include <gtest/gtest.h>

#include "containers/tree.h"
#include "quarx.h"
#include "testhost.h"

namespace {

// Returns the live table entry, so a test can write through it, or null when the id is absent.
// Tests look the entry up again after a command that may have replaced it.
neigh_entry *neigh(int id) {
    int32_t k = id;
    return static_cast<neigh_entry *>(hasht_find(&neigh_table, &k));
}

// The caller passes the table, so one helper serves both families. Null means that no command has
// created the VRF in that family.
vrf2rib_entry *vrf(table_head *t, int v) {
    int32_t k = v;
    return static_cast<vrf2rib_entry *>(hasht_find(t, &k));
}

uint32_t ip4(const char *a) {
    in_addr x;
    inet_pton(AF_INET, a, &x);
    return ntohl(x.s_addr);
}

// The route stored at exactly addr/msk, or null.
route4_entry *exact4(int v, const char *addr, int msk) {
    // The tree returns the longest match, so a missing host route would yield the covering route
    // instead; comparing the mask length tells them apart. For the same reason a /16 is found only
    // while no longer route covers the address. The VRF must exist.
    route4_entry *r = static_cast<route4_entry *>(tree_match4(&vrf(&vrf2rib4_table, v)->routes, ip4(addr)));
    return (r != nullptr && r->msk == msk) ? r : nullptr;
}

TEST(NeighCmd, Neigh4InstallsAndRemovesItsHostRoute) {
    th_setup(4, 3);
    th_cmd("route4 add 10.1.0.0 16 7 0 5");
    th_cmd("neigh4 add 100 10.1.1.1 00:11:22:33:44:55 5 66:77:88:99:aa:bb 2");
    neigh_entry *n = neigh(100);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->cmd, 1);
    EXPECT_EQ(n->vrf, 5);
    EXPECT_EQ(n->port, 2);
    // The command names one port, which serves as both the physical and the policy port.
    EXPECT_EQ(n->aclport, 2);
    EXPECT_EQ(n->ipver, 0);
    const unsigned char dmac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    const unsigned char smac[6] = {0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb};
    EXPECT_EQ(memcmp(n->dmac, dmac, 6), 0);
    EXPECT_EQ(memcmp(n->smac, smac, 6), 0);
    route4_entry *r = exact4(5, "10.1.1.1", 32);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->cmd, 1);
    EXPECT_EQ(r->nexthop, 100);

    th_cmd("neigh4 del 100 10.1.1.1 00:11:22:33:44:55 5 66:77:88:99:aa:bb 2");
    EXPECT_EQ(neigh(100), nullptr);
    EXPECT_EQ(exact4(5, "10.1.1.1", 32), nullptr);
    EXPECT_NE(exact4(5, "10.1.1.1", 16), nullptr);  // the covering route stays
}

TEST(NeighCmd, Neigh6AndPseudowireHeadEnd) {
    th_setup(4, 3);
    th_cmd("neigh6 add 200 2001:db8::5 00:00:00:00:00:02 6 00:00:00:00:00:01 1");
    // 2001:db8::5 as four words in host byte order.
    uint32_t a[4] = {0x20010db8, 0, 0, 5};
    auto *r6 = static_cast<route6_entry *>(tree_match6(&vrf(&vrf2rib6_table, 6)->routes, a));
    ASSERT_NE(r6, nullptr);
    EXPECT_EQ(r6->msk, 128);
    EXPECT_EQ(r6->nexthop, 200);

    // Here the physical port, 2, and the logical interface whose policy applies, 40, are separate.
    // A second MAC pair and two port numbers follow.
    th_cmd(
        "pwhenei4 add 300 10.9.9.9 00:00:00:00:00:02 7 00:00:00:00:00:01 2 40 "
        "00:00:00:00:00:12 00:00:00:00:00:11 1000 2000");
    neigh_entry *n = neigh(300);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->cmd, 13);
    EXPECT_EQ(n->port, 2);
    EXPECT_EQ(n->aclport, 40);
    EXPECT_EQ(n->dmac2[5], 0x12);
    EXPECT_EQ(n->smac2[5], 0x11);
    EXPECT_EQ(n->srcPort, 1000);
    EXPECT_EQ(n->dstPort, 2000);
    ASSERT_NE(exact4(7, "10.9.9.9", 32), nullptr);
    EXPECT_EQ(exact4(7, "10.9.9.9", 32)->nexthop, 300);
    // The id, address and VRF are enough to remove both the neighbour and its route. The 0 fills
    // the MAC's place so that the VRF stays in position.
    th_cmd("pwhenei4 del 300 10.9.9.9 0 7");
    EXPECT_EQ(neigh(300), nullptr);
    EXPECT_EQ(exact4(7, "10.9.9.9", 32), nullptr);
}

TEST(NeighCmd, LabelStackNeighbourMakesNoVrf) {
    th_setup(4, 3);
    // The words after the VRF and source MAC are port 2, aclport 3 and instance 4. The ten numbers
    // that follow fill dstPort, srcPort, the four srcAddr words (3 to 6) and the four dstAddr
    // words (7 to 10).
    th_cmd(
        "labsnei add 400 00:00:00:00:00:02 9 00:00:00:00:00:01 2 3 4 "
        "1 2 3 4 5 6 7 8 9 10");
    neigh_entry *n = neigh(400);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->cmd, 14);
    EXPECT_EQ(n->vrf, 9);
    EXPECT_EQ(n->aclport, 3);
    EXPECT_EQ(n->instance, 4);
    EXPECT_EQ(n->dstPort, 1);
    EXPECT_EQ(n->srcPort, 2);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(n->srcAddr[i], uint32_t(3 + i));
        EXPECT_EQ(n->dstAddr[i], uint32_t(7 + i));
    }
    // The entry records VRF 9, but the command carries no address and so installs no host route;
    // the VRF must not appear in either family.
    EXPECT_EQ(vrf(&vrf2rib4_table, 9), nullptr);
    EXPECT_EQ(vrf(&vrf2rib6_table, 9), nullptr);
}

TEST(NeighCmd, ReplacingResetsCounters) {
    th_setup(4, 3);
    th_cmd("neigh4 add 100 10.1.1.1 00:00:00:00:00:02 5 00:00:00:00:00:01 2");
    // Set by hand on the live entry, so that the zero below can come only from the second add.
    neigh(100)->packets = 9;
    th_cmd("neigh4 add 100 10.1.1.1 00:00:00:00:00:02 5 00:00:00:00:00:01 1");
    EXPECT_EQ(neigh(100)->packets, 0);
    EXPECT_EQ(neigh(100)->port, 1);
}

// The payload at 514 with its ethertype at 512, handed to send2neigh.
void send_payload(neigh_entry *n, int ethtyp, const bytes &payload) {
    packetContext *ctx = th_ctx();
    // Cleared so that a tag value left by an earlier packet cannot show up in the expected bytes.
    ctx->sgt = 0;
    ctx->packetBuf[512] = uint8_t(ethtyp >> 8);
    ctx->packetBuf[513] = uint8_t(ethtyp);
    memcpy(ctx->packetBuf + 514, payload.data(), payload.size());
    // The size covers the two ethertype bytes as well as the payload, so four payload bytes are
    // counted as 6.
    send2neigh(ctx, n, 512, 2 + (int)payload.size(), ethtyp);
}

TEST(Send2neigh, PlainNeighbourCountsAndRewritesMacs) {
    th_setup(4, 3);
    th_cmd("neigh4 add 100 10.1.1.1 00:00:00:00:00:02 5 00:00:00:00:00:01 2");
    send_payload(neigh(100), 0x0800, hx("45000014"));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 2);
    EXPECT_EQ(th.sent[0].data, eth("000000000002", "000000000001", 0x0800, hx("45000014")));
    // Counts are folded into the table entry before it is read.
    foldCounters();
    EXPECT_EQ(neigh(100)->packets, 1);
    EXPECT_EQ(neigh(100)->bytes, 6);  // the size argument

    // Types without an encapsulation are counted but never leave.
    th.sent.clear();
    neigh_entry dead;
    // Zeroed first so that the fields not set below have known values. Ports are valid, so a
    // missing frame is down to the type alone.
    memset(&dead, 0, sizeof dead);
    dead.id = 101;
    dead.cmd = 6;
    dead.port = dead.aclport = 2;
    table_add(&neigh_table, &dead);
    dead.id = 102;
    dead.cmd = 99;
    // The same struct is added twice under different ids, and both entries are found afterwards.
    table_add(&neigh_table, &dead);
    send_payload(neigh(101), 0x0800, hx("45000014"));
    send_payload(neigh(102), 0x0800, hx("45000014"));
    EXPECT_TRUE(th.sent.empty());
    foldCounters();
    EXPECT_EQ(neigh(101)->packets, 1);
    EXPECT_EQ(neigh(102)->bytes, 6);
}

TEST(Send2neigh, LogicalInterfacePolicyComesFirst) {
    th_setup(4, 3);
    th_cmd("sgttag add 9");
    th_cmd("sgttag add 2");
    // aclport 9 differs from port 2: 9's tag goes on first, then port 2's
    // own egress adds its tag in front.
    th_cmd(
        "pwhenei4 add 100 10.1.1.1 00:00:00:00:00:02 5 00:00:00:00:00:01 2 9 "
        "00:00:00:00:00:00 00:00:00:00:00:00 0 0");
    neigh_entry *n = neigh(100);
    // The pwhenei4 command is used for its separate aclport; changing the type then leaves out its
    // encapsulation.
    n->cmd = 1;  // a plain next hop on a logical interface
    th_ctx()->sgt = 0;
    send_payload(n, 0x0800, hx("45"));
    th_cmd("neigh4 add 101 10.1.1.2 00:00:00:00:00:02 5 00:00:00:00:00:01 2");
    send_payload(neigh(101), 0x0800, hx("45"));
    ASSERT_EQ(th.sent.size(), 2u);
    bytes sgt0 = hx("01010001 0000");
    // From the outside in: port 2's tag, whose inner ethertype 0x8909 announces interface 9's tag,
    // then 0x0800 and the payload.
    EXPECT_EQ(th.sent[0].data,
              eth("000000000002", "000000000001", 0x8909, cat(cat(sgt0, hx("8909")), cat(sgt0, hx("080045")))));
    // Neighbour 101 has equal port and aclport, so the policy runs once and adds one tag.
    EXPECT_EQ(th.sent[1].data, eth("000000000002", "000000000001", 0x8909, cat(sgt0, hx("080045"))));
}

// A packet routed through VRF 5 leaves the neighbour's port byte for byte.
TEST(Send2neigh, RoutedThroughAVrfOntoALogicalInterface) {
    th_setup(4, 3);
    th_cmd("portvrf add 1 5");
    // Port 2 has no tagging here, so a single tag is expected, from interface 9.
    th_cmd("sgttag add 9");
    th_cmd(
        "pwhenei4 add 100 10.1.1.1 00:00:00:00:00:02 5 00:00:00:00:00:01 2 9 "
        "00:00:00:00:00:00 00:00:00:00:00:00 0 0");
    neigh(100)->cmd = 1;
    th_cmd("route4 add 10.2.0.0 16 100 0 5");
    bytes ip = ipv4("10.9.9.9", "10.2.3.4", 17, 10, hx("0001000200080000"));
    th_rx(1, eth("0000000000aa", "0000000000bb", 0x0800, ip));
    ASSERT_EQ(th.sent.size(), 1u);
    // The packet arrives with a TTL of 10 and leaves with 9. Building it afresh also gives the
    // header checksum that must match.
    bytes out = ipv4("10.9.9.9", "10.2.3.4", 17, 9, hx("0001000200080000"));
    EXPECT_EQ(th.sent[0].data, eth("000000000002", "000000000001", 0x8909, cat(hx("01010001 0000 0800"), out)));
}

}  // namespace
