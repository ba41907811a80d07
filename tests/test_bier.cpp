// BIER: per-neighbour masked copies, local delivery by the label's own
// mask, the header checks, imposition at the domain's ingress, and the
// removal of a BIER label.
#include <gtest/gtest.h>

#include <array>

#include "containers/table.h"
#include "testhost.h"

namespace {

typedef std::array<uint32_t, 8> bits256;

bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

bytes bits_bytes(const bits256 &b) {
    bytes out;
    for (uint32_t w : b) out = cat(out, be32(w));
    return out;
}

std::string bits_tokens(const bits256 &b) {
    std::string s;
    for (uint32_t w : b) s += "_" + std::to_string(w);
    return s;
}

// BIER header with a given first byte, length code byte and next protocol,
// BFIR id 0x0011, then the bit string.
bytes bier_hdr(const bits256 &b, int proto, uint8_t first = 0x50, uint8_t bsl = 0x30) {
    return cat(bytes{first, bsl, 0, 0, 0, uint8_t(proto), 0x00, 0x11}, bits_bytes(b));
}

bytes payload4() { return ipv4("10.0.0.5", "10.9.9.9", 17, 64, hx("1f901f900008 0000")); }

const uint32_t kBierLabel = 7000;

// The received frame: MACs, 0x8847, the BIER label (TC 2, S as given,
// TTL 64), the BIER header and bit string, then the payload.
bytes bier_frame(const bytes &hdr_and_payload, bool bottom = true) {
    uint32_t e = (kBierLabel << 12) | (2u << 9) | (bottom ? 0x100u : 0u) | 64;
    return eth("020000000001", "020000000099", 0x8847, cat(be32(e), hdr_and_payload));
}

// The low twelve bits the label walk hands over: TC 2, S, TTL 63.
const int kD = (2 << 9) | 0x100 | 63;

bytes via7(uint16_t et, const bytes &p) { return eth("020000000007", "02000000aa01", et, p); }
bytes via8(uint16_t et, const bytes &p) { return eth("020000000008", "02000000aa02", et, p); }

struct Bier : ::testing::Test {
    void SetUp() override {
        th_setup(4, 3);
        th_cmd("portvrf_add_0_0");
        th_cmd("portvrf_add_1_0");
        th_cmd("mplspack_add_0_1");
        th_cmd("neigh4_add_7_10.0.0.7_02:00:00:00:00:07_0_02:00:00:00:aa:01_1");
        th_cmd("neigh4_add_8_10.0.0.8_02:00:00:00:00:08_0_02:00:00:00:aa:02_2");
        // Local delivery of the inner IPv4 packet is routed toward neighbour 7.
        th_cmd("route4_add_10.9.9.0_24_7_x_0");
        // An inner label swapped toward neighbour 8 shows where the walk
        // goes on after the bit string.
        th_cmd("label4_add_9000_8_x_900");
    }
    mpls_entry *label() { return table_get1<mpls_entry>(&mpls_table, kBierLabel); }
    void mask7(const bits256 &m) { th_cmd("bierlabel4_add_0_x_7000_x_x_7_701" + bits_tokens(m)); }
    void mask8(const bits256 &m) { th_cmd("bierlabel4_add_0_x_7000_x_x_8_801" + bits_tokens(m)); }
    void local(const bits256 &m) { th_cmd("bierlabloc4_add_0_x_7000" + bits_tokens(m)); }
};

// The inner label entry (label 9000, S, TTL 64) and what its swap sends.
bytes inner() { return be32((9000u << 12) | 0x100 | 64); }
bytes swapped() { return via8(0x8847, be32((900u << 12) | 0x100 | 63)); }

}  // namespace

// One copy per neighbour whose mask shares a bit with the packet, carrying
// the packet's string cut to that mask; a bit in two masks goes to both;
// local delivery follows only when the label's own mask leaves a bit.
TEST_F(Bier, MaskedCopiesAndLocalDelivery) {
    struct Case {
        bits256 pkt, m7, m8, loc;
        bool to7, to8, deliver;
        const char *why;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0x6},
         {0, 0, 0, 0, 0, 0, 0, 0x2},
         {0, 0, 0, 0, 0, 0, 0, 0x4},
         {},
         true,
         true,
         false,
         "split between two neighbours, nothing local"},
        {{0, 0, 0, 0, 0, 0, 0, 0x1},
         {0, 0, 0, 0, 0, 0, 0, 0x2},
         {0, 0, 0, 0, 0, 0, 0, 0x1},
         {},
         false,
         true,
         false,
         "mask sharing no bit gets no copy"},
        {{0x80000000u, 0, 0, 0, 0, 0, 0, 0},
         {0x80000000u, 0, 0, 0, 0, 0, 0, 0},
         {0xffffffffu, 0, 0, 0, 0, 0, 0, 0},
         {},
         true,
         true,
         false,
         "the same bit in two masks goes to both"},
        {{0, 0, 0, 0x10, 0, 0, 0, 0},
         {},
         {},
         {0, 0, 0, 0x10, 0, 0, 0, 0},
         false,
         false,
         true,
         "own bit set in the local mask: delivered"},
        {{0, 0, 0, 0x10, 0, 0, 0, 0},
         {},
         {},
         {0, 0, 0, 0x20, 0, 0, 0, 0},
         false,
         false,
         false,
         "own bit absent from the local mask: no delivery, no drop"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        SetUp();
        mask7(c.m7);
        mask8(c.m8);
        local(c.loc);
        th_rx(0, bier_frame(cat(bier_hdr(c.pkt, 4), payload4())));
        std::vector<bytes> want;
        auto copy = [&](const bits256 &m, int label) {
            bits256 cut;
            for (int i = 0; i < 8; i++) cut[i] = c.pkt[i] & m[i];
            return cat(be32((uint32_t(label) << 12) | kD), cat(bier_hdr(cut, 4), payload4()));
        };
        if (c.to7) want.push_back(via7(0x8847, copy(c.m7, 701)));
        if (c.to8) want.push_back(via8(0x8847, copy(c.m8, 801)));
        // The routed inner packet: TTL 63, out through neighbour 7.
        if (c.deliver) want.push_back(via7(0x0800, ipv4("10.0.0.5", "10.9.9.9", 17, 63, hx("1f901f900008 0000"))));
        ASSERT_EQ(th.sent.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(tohex(th.sent[i].data), tohex(want[i])) << i;
        EXPECT_EQ(ifaceStat[0]->dropPackets, 0);
    }
}

// Header checks, each paired with what passes: the bottom-of-stack flag,
// the first header byte, the 40 bytes of header and string in the frame,
// the next protocol. A 64-bit length code is still read as 256 bits.
TEST_F(Bier, HeaderChecks) {
    bits256 all = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
    bits256 one = {0, 0, 0, 0, 0, 0, 0, 1};
    bytes hdr1 = bier_hdr(one, 1);
    struct Case {
        bytes frame;
        bool copy, walk, drop;
        const char *why;
    } cases[] = {
        {bier_frame(cat(hdr1, inner())), true, true, false, "good header, next protocol 1: the walk goes on"},
        {bier_frame(cat(bier_hdr(one, 2), inner())), true, true, false, "next protocol 2 as well"},
        {bier_frame(cat(hdr1, inner()), false), false, false, true, "not the bottom of the stack"},
        {bier_frame(cat(bier_hdr(one, 1, 0x51), inner())), false, false, true, "first byte not 0x50"},
        {bier_frame(cat(bier_hdr(one, 1, 0x50, 0x10), inner())), true, true, false,
         "64-bit length code, still 256 bits"},
        {bier_frame(bytes(hdr1.begin(), hdr1.end() - 1)), false, false, true, "string one byte short of the frame"},
        // The walk then finds no label in the frame: its drop.
        {bier_frame(hdr1), true, false, true, "header and string end exactly with the frame"},
        {bier_frame(cat(bier_hdr(one, 5), inner())), true, false, true, "next protocol 5 is unknown"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        SetUp();
        mask7(one);
        local(all);
        th_rx(0, c.frame);
        std::vector<bytes> want;
        if (c.copy) {
            bytes rest(c.frame.begin() + 18, c.frame.end());
            want.push_back(via7(0x8847, cat(be32((701u << 12) | kD), rest)));
        }
        if (c.walk) want.push_back(swapped());
        ASSERT_EQ(th.sent.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(tohex(th.sent[i].data), tohex(want[i])) << i;
        EXPECT_EQ(ifaceStat[0]->dropPackets, c.drop ? 1 : 0);
        // The BIER step's own drops count the whole labelled frame.
        if (c.drop && !c.copy) {
            EXPECT_EQ(ifaceStat[0]->dropBytes, (int64_t)c.frame.size() - 12);
        }
    }
}

// The received string is cut in place by the local mask, after the copies
// were made from the string as received.
TEST_F(Bier, LocalMaskCutsReceivedStringAfterCopies) {
    mask7({0x03000000, 0, 0, 0, 0, 0, 0, 0});
    local({0x01000000, 0, 0, 0, 0, 0, 0, 0});
    th_rx(0, bier_frame(cat(bier_hdr({0x03000000, 0, 0, 0, 0, 0, 0, 0}, 2), inner())));
    ASSERT_EQ(th.sent.size(), 2u);
    EXPECT_EQ(th.sent[0].data[12 + 2 + 4 + 8], 0x03);
    EXPECT_EQ(tohex(th.sent[1].data), tohex(swapped()));
    EXPECT_EQ(th_ctx()->packetBuf[526 + 4 + 8], 0x01);
}

// bierlabloc del removes the label with all its type 3 records.
TEST_F(Bier, LabelLocalDelRemovesLabelAndList) {
    mask7({0, 0, 0, 0, 0, 0, 0, 1});
    mask8({0, 0, 0, 0, 0, 0, 0, 1});
    local({0, 0, 0, 0, 0, 0, 0, 1});
    mpls_entry *lab = label();
    ASSERT_NE(lab, nullptr);
    EXPECT_EQ(lab->cmd, 8);
    EXPECT_EQ(lab->vrf, 0);
    EXPECT_EQ(lab->bierMask[7], 1u);
    EXPECT_EQ(table_count(&lab->flood), 2);
    th_cmd("bierlabloc4_del_0_x_7000" + bits_tokens({}));
    EXPECT_EQ(label(), nullptr);
    // A fresh add starts again with an empty list.
    local({0, 0, 0, 0, 0, 0, 0, 1});
    ASSERT_NE(label(), nullptr);
    EXPECT_EQ(table_count(&label()->flood), 0);
    // bierlabel del removes one neighbour's record only.
    mask7({0, 0, 0, 0, 0, 0, 0, 1});
    mask8({0, 0, 0, 0, 0, 0, 0, 1});
    th_cmd("bierlabel4_del_0_x_7000_x_x_7_701" + bits_tokens({}));
    ASSERT_EQ(table_count(&label()->flood), 1);
    EXPECT_EQ(static_cast<flood_entry *>(table_at(&label()->flood, 0))->target, 8);
}

// Imposition at the BIER domain's ingress: the header always starts
// 0x50 0x30 0x00 0x00 0x00, then the next protocol (4 or 6 for the IP
// packet itself, 2 with an inner label), then the BFIR id and the string.
TEST_F(Bier, ImposedHeaderBytes) {
    th_cmd("myaddr4_add_232.1.1.1_32_x_0");
    th_cmd("myaddr6_add_ff3e::1_128_x_0");
    bits256 b = {0x01020304, 0, 0, 0, 0, 0, 0, 0x80000001u};
    th_cmd("mbierroute4_add_0_x_232.1.1.1_10.0.0.5_0_x_7_500_x_4660_0" + bits_tokens(b));
    th_cmd("mbiervpnrou4_add_0_x_232.1.1.1_10.0.0.5_0_x_8_501_502_x_65537_3" + bits_tokens(b));
    th_cmd("mbiervpnrou6_add_0_x_ff3e::1_2001:db8::5_0_x_7_600_601_x_1_0" + bits_tokens(b));
    th_cmd("mbierroute6_add_0_x_ff3e::1_2001:db8::5_0_x_8_602_x_2_9" + bits_tokens(b));

    bytes udp = hx("1f901f900008 0000");
    th_rx(0, eth("01005e010101", "020000000099", 0x0800, ipv4("10.0.0.5", "232.1.1.1", 17, 64, udp)));
    th_rx(0, eth("333300000001", "020000000099", 0x86dd, ipv6("2001:db8::5", "ff3e::1", 17, 64, udp)));
    bytes ip4 = ipv4("10.0.0.5", "232.1.1.1", 17, 63, udp);
    bytes ip6 = ipv6("2001:db8::5", "ff3e::1", 17, 63, udp);
    bytes str = bits_bytes(b);
    auto entry = [](uint32_t label) { return be32((label << 12) | 0x100 | 63); };
    std::vector<bytes> want = {
        // type 4 before type 6 (key order); BFIR 4660 = 0x1234.
        via7(0x8847, cat(cat(entry(500), hx("5030000000041234")), cat(str, ip4))),
        // BFIR 65537 keeps its low 16 bits.
        via8(0x8847, cat(cat(entry(501), hx("5030000000020001")), cat(cat(str, entry(502)), ip4))),
        via8(0x8847, cat(cat(entry(602), hx("5030000000060002")), cat(str, ip6))),
        via7(0x8847, cat(cat(entry(600), hx("5030000000020001")), cat(cat(str, entry(601)), ip6))),
    };
    ASSERT_EQ(th.sent.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(tohex(th.sent[i].data), tohex(want[i])) << i;

    // del takes the record with that sub only.
    th_cmd("mbiervpnrou4_del_0_x_232.1.1.1_10.0.0.5_0_x_8_501_502_x_65537_4" + bits_tokens(b));
    th_cmd("mbierroute4_del_0_x_232.1.1.1_10.0.0.5_0_x_7_500_x_4660_0" + bits_tokens(b));
    th.sent.clear();
    th_rx(0, eth("01005e010101", "020000000099", 0x0800, ipv4("10.0.0.5", "232.1.1.1", 17, 64, udp)));
    ASSERT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(th.sent[0].port, 2);
}
