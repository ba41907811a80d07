// Tunnels: the headers each neighbour encapsulation writes, the
// termination of every tunnel kind in local delivery, SRv6, and the bridge
// tunnel members. Expected frames are built here byte by byte, checksums
// with the test host's own inet_csum.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "containers/table.h"
#include "routing/tunnel.h"
#include "routing/vrf.h"
#include "testhost.h"

namespace {

const char *kL4 = "192.0.2.1";  // our end of every tunnel
const char *kR4 = "192.0.2.2";  // the remote end
const char *kL6 = "2001:db8::1";
const char *kR6 = "2001:db8::2";
// Two spellings of one MAC pair: this one is bare hex for building expected frames, kNmacs below
// is the colon form that commands take. They must stay equal, or frames built here no longer match
// what the configured neighbour writes.
const std::string kNdmac = "0200000000d1", kNsmac = "0200000000c1";  // neighbour MACs
const std::string kWdmac = "020000000001", kWsmac = "020000000002";  // received frame
const char *kNmacs = "02:00:00:00:00:d1_0_02:00:00:00:00:c1";        // dmac, VRF 0, smac
const int kTunIf = 100;                                              // the tunnel's interface
const int kOut = 2;  // where the tunnel interface sends what comes out of a tunnel
const int kCpu = 7;

// Network byte order. The casts keep the low 16 bits and drop the rest, so a length above 65535
// would wrap silently instead of failing.
bytes be16(int v) { return {uint8_t(v >> 8), uint8_t(v)}; }
bytes be32(uint32_t v) { return cat(be16(int(v >> 16)), be16(int(v & 0xffff))); }
// The length field counts the 8 header bytes as well: a 3-byte payload gives 11. The checksum
// stays 0, which is also what the tests expect a tunnel to write, over IPv6 as over IPv4.
bytes udp(int sp, int dp, const bytes &pl) {
    return cat(cat(cat(be16(sp), be16(dp)), cat(be16(8 + (int)pl.size()), be16(0))), pl);
}
// An MPLS stack entry: the label in the top 20 bits, then the bottom-of-stack bit, and TTL 255 in
// the last byte. label(16, true) is 16 << 12 = 0x10000, with 0x100 and 0xff added: 00 01 01 ff.
bytes label(int l, bool bos) { return be32((uint32_t(l) << 12) | (bos ? 0x100 : 0) | 0xff); }

// Inner packets; their contents are never looked at by a tunnel.
const bytes kIn4 = ipv4("198.51.100.1", "198.51.100.2", 17, 64, udp(1000, 2000, hx("c0ffee")));
const bytes kIn6 = ipv6("2001:db8:9::1", "2001:db8:9::2", 17, 64, udp(1000, 2000, hx("c0ffee")));
// Destination e1, source e2. The bridge tests rely on this: they place station e1 on port 2 and
// expect this frame there.
const bytes kInEth = eth("0200000000e1", "0200000000e2", 0x0800, kIn4);
const bytes kInMpls = cat(label(16, true), kIn4);
const bytes kInPolka = hx("00 40 0800 0000000000000000 0000000000000000");

// The outbound direction: from us to the remote end with a fresh hop limit of 255, whatever the
// inner packet carries. from_remote() builds the opposite direction.
bytes outer(int fam, int proto, const bytes &pl) {
    return fam == 4 ? ipv4(kL4, kR4, proto, 255, pl) : ipv6(kL6, kR6, proto, 255, pl);
}

std::string cmd(std::string word, int fam, const std::string &tail = "") {
    std::string l = fam == 4 ? kL4 : kL6, r = fam == 4 ? kR4 : kR6;
    return word + std::to_string(fam) + "_add_1_" + std::to_string(kTunIf) + "_1_" + l + "_" + r + "_" + kNmacs + tail;
}

// Swaps five characters for five, so the remaining tokens stay identical and the delete names the
// same records as the add. The command must contain "_add_": without it find() returns npos and
// replace() throws.
std::string as_del(std::string c) { return c.replace(c.find("_add_"), 5, "_del_"); }

// Tests that loop over cases call SetUp() again for each one, so it has to bring back the complete
// starting state: tables, counters, the punt budget and the list of sent frames.
class Tunnels : public ::testing::Test {
protected:
    // Port 0 is put in VRF 0 and our two addresses are made local as host routes, /32 and /128, so
    // that a packet to them reaches local delivery, where tunnels end. Interface 100 is then
    // connected to port 2, which makes a decapsulated frame visible as an ordinary sent frame.
    void SetUp() override {
        th_setup(8, kCpu);
        th_cmd("portvrf_add_0_0");
        th_cmd(std::string("myaddr4_add_") + kL4 + "_32_0_0");
        th_cmd(std::string("myaddr6_add_") + kL6 + "_128_0_0");
        th_cmd("loconnifc_add_" + std::to_string(kTunIf) + "_" + std::to_string(kOut));
    }

    // A frame on port 0 goes straight to neighbour 1 with its own ethertype.
    void via_neighbour() { th_cmd("loconnnei_add_0_1"); }

    static bytes wire(int fam, const bytes &ip) { return eth(kWdmac, kWsmac, fam == 4 ? 0x0800 : 0x86dd, ip); }
    // A packet from the remote end to us.
    static bytes from_remote(int fam, int proto, const bytes &pl) {
        // Arrives with hop limit 64. Addresses are swapped against outer(): the remote end is the
        // source here.
        return wire(fam, fam == 4 ? ipv4(kR4, kL4, proto, 64, pl) : ipv6(kR6, kL6, proto, 64, pl));
    }
    // The same packet as the controller sees it when it is punted: port
    // header, and the hop limit already lowered by routing.
    static bytes punted(int fam, int proto, const bytes &pl) {
        // Built afresh with hop limit 63, one less than from_remote() sends, so that the IPv4
        // header checksum matches the lowered value. The leading be32(0) names port 0, where the
        // frame came in.
        bytes ip = fam == 4 ? ipv4(kR4, kL4, proto, 63, pl) : ipv6(kR6, kL6, proto, 63, pl);
        return cat(be32(0), wire(fam, ip));
    }
};

// ------------------------------------------------------------ encapsulation

struct encapCase {
    const char *why;
    std::string setup;  // the neighbour command
    // The test frame is sent in with this ethertype directly behind its MACs, so any payload type
    // can be offered to a tunnel without a route for it.
    int ethtyp;         // payload ethertype
    bytes payload;
    int outType;  // ethertype of what leaves; 0: nothing leaves
    bytes out;    // what follows the MAC pair and that ethertype
};

// The loop makes each IP tunnel case twice, over IPv4 and over IPv6; the label cases after it have
// no outer IP header and appear once. A refused payload is written as outType 0 with no bytes.
std::vector<encapCase> encap_cases() {
    std::vector<encapCase> v;
    for (int f : {4, 6}) {
        // The ethertype that leaves follows the outer family and not the payload: an IPv4 packet
        // in a tunnel over IPv6 leaves as 0x86dd.
        int et = f == 4 ? 0x0800 : 0x86dd;
        // The command's single number 305419896 is 0x12345678 and is split over the two 16-bit id
        // fields, 1234 for the tunnel and 5678 for the session. The PPP protocol that follows ff03
        // is added per case because it depends on the payload.
        const bytes l2tpHdr = hx("0202 1234 5678 0000 ff03");
        v.push_back({"GRE: protocol type is the payload's ethertype", cmd("gre", f), 0x0800, kIn4, et,
                     outer(f, 47, cat(hx("0000 0800"), kIn4))});
        v.push_back(
            {"GRE carries PolKA", cmd("gre", f), 0x8842, kInPolka, et, outer(f, 47, cat(hx("0000 8842"), kInPolka))});
        v.push_back({"L2TP: UDP length is the IP payload length, checksum 0", cmd("l2tp", f, "_1701_1702_305419896"),
                     0x0800, kIn4, et, outer(f, 17, udp(1701, 1702, cat(cat(l2tpHdr, hx("0021")), kIn4)))});
        // Ethertype 0x6558 means that the payload is a whole Ethernet frame. PPP needs 0001
        // between its protocol 0031 and that frame; the termination cases expect the same two
        // bytes to be skipped on the way in.
        v.push_back({"L2TP bridged Ethernet: 0031, then 00 01", cmd("l2tp", f, "_1701_1702_305419896"), 0x6558, kInEth,
                     et, outer(f, 17, udp(1701, 1702, cat(cat(l2tpHdr, hx("0031 0001")), kInEth)))});
        // A small id leaves the upper half empty: 3 becomes tunnel 0000, session 0003.
        v.push_back({"L2TP MPLS", cmd("l2tp", f, "_1_2_3"), 0x8847, kInMpls, et,
                     outer(f, 17, udp(1, 2, cat(hx("0202 0000 0003 0000 ff03 0281"), kInMpls)))});
        v.push_back({"L2TP refuses an unknown payload", cmd("l2tp", f, "_1_2_3"), 0x9000, hx("00"), 0, {}});
        // IP-in-IP adds no header of its own, so the outer protocol number alone has to tell the
        // payload: 41 for IPv6, 137 for MPLS, 143 for Ethernet. A payload without such a number
        // cannot be sent.
        v.push_back({"IP-in-IP IPv6 payload", cmd("ipip", f), 0x86dd, kIn6, et, outer(f, 41, kIn6)});
        v.push_back({"IP-in-IP MPLS payload", cmd("ipip", f), 0x8847, kInMpls, et, outer(f, 137, kInMpls)});
        v.push_back({"IP-in-IP Ethernet payload", cmd("ipip", f), 0x6558, kInEth, et, outer(f, 143, kInEth)});
        v.push_back({"IP-in-IP refuses PolKA", cmd("ipip", f), 0x8842, kInPolka, 0, {}});
        v.push_back({"AMT data over any payload", cmd("amt", f, "_2268_2269"), 0x0800, kIn4, et,
                     outer(f, 17, udp(2268, 2269, cat(hx("0600"), kIn4)))});
        // The GTP length counts what follows the 8-byte header and not the header itself: the 51
        // bytes of kIn6 (40 + 8 + 3) give 0033. The id 11259375 is 0x00abcdef.
        bytes gtp = cat(cat(hx("30ff"), be16((int)kIn6.size())), cat(hx("00abcdef"), kIn6));
        v.push_back({"GTP-U G-PDU", cmd("gtp", f, "_2152_2153_11259375"), 0x86dd, kIn6, et,
                     outer(f, 17, udp(2152, 2153, gtp))});
        // 3735928559 is 0xdeadbeef, above the largest signed 32-bit number, so this case also
        // shows that the command keeps all 32 bits of the id.
        v.push_back({"L2TPv3 session id and PPP", cmd("l3tp", f, "_3735928559"), 0x0800, kIn4, et,
                     outer(f, 115, cat(hx("deadbeef 0021"), kIn4))});
        v.push_back({"L2TPv3 bridged Ethernet", cmd("l3tp", f, "_7"), 0x6558, kInEth, et,
                     outer(f, 115, cat(hx("00000007 0031 0001"), kInEth))});
        int tl = 4 + (int)kIn4.size();
        // The length includes these 4 header bytes, and the last byte is the XOR of the three
        // before it. kIn4 has 31 bytes, so the length is 35 = 0x0023 and the check is 00 ^ 23 ^ 04
        // = 27: the header is 00 23 04 27.
        bytes tmux = cat(be16(tl), {4, uint8_t((tl >> 8) ^ (tl & 255) ^ 4)});
        v.push_back({"TMux: length, protocol, XOR check", cmd("tmux", f, "_0"), 0x0800, kIn4, et,
                     outer(f, 18, cat(tmux, kIn4))});
        v.push_back({"TMux refuses PolKA", cmd("tmux", f, "_0"), 0x8842, kInPolka, 0, {}});
    }
    const std::string pw =
        "pwhenei4_add_1_192.0.2.9_02:00:00:00:00:d1_0_02:00:00:00:00:c1_1_5_"
        "02:00:00:00:00:d2_02:00:00:00:00:c2_1000_2000";
    // The d1/c1 pair, which is the outer pair for the other neighbours, sits inside the pseudowire
    // here, and d2/c2 goes on the outside. Label 1000 is on top without the bottom bit; 2000 ends
    // the stack.
    v.push_back({"pseudowire: outer MACs, transport, pseudowire label, inner MACs", pw, 0x0800, kIn4, 0x8847,
                 cat(cat(label(1000, false), label(2000, true)), eth(kNdmac, kNsmac, 0x0800, kIn4))});
    // The shared start of the label commands. What each case appends is a count and then the
    // labels, the innermost first.
    const std::string labs = "labsnei_add_1_02:00:00:00:00:d1_0_02:00:00:00:00:c1_1_5_";
    v.push_back({"three labels: the third on top, the first at the bottom", labs + "3_100_200_300", 0x0800, kIn4,
                 0x8847, cat(cat(label(300, false), label(200, false)), cat(label(100, true), kIn4))});
    // The payload already ends its own stack with label 16, and a stack may have one bottom only,
    // so even the first label, 100, goes out without the bit.
    v.push_back({"over an MPLS payload no pushed label is the bottom", labs + "3_100_200_300", 0x8847, kInMpls, 0x8847,
                 cat(cat(label(300, false), label(200, false)), cat(label(100, false), kInMpls))});
    // The count says 12 but ten labels follow. All ten are pushed, 10 on top down to 1 at the
    // bottom, and nothing is made up for the missing two.
    v.push_back({"all ten labels", labs + "12_1_2_3_4_5_6_7_8_9_10", 0x0800, kIn4, 0x8847,
                 cat(cat(cat(label(10, false), label(9, false)),
                         cat(cat(label(8, false), label(7, false)), cat(label(6, false), label(5, false)))),
                     cat(cat(label(4, false), label(3, false)), cat(cat(label(2, false), label(1, true)), kIn4)))});
    // The count decides, not the number of tokens: 200 is listed but is not pushed.
    v.push_back({"one label: it is the bottom", labs + "1_100_200", 0x0800, kIn4, 0x8847, cat(label(100, true), kIn4)});
    // With nothing pushed the ethertype must stay the payload's own; 0x8847 in front of a bare IP
    // packet would be unreadable.
    v.push_back({"no labels: sent as it is", labs + "0_100", 0x0800, kIn4, 0x0800, kIn4});
    v.push_back({"a negative count: sent as it is", labs + "-1_100", 0x86dd, kIn6, 0x86dd, kIn6});
    return v;
}

TEST_F(Tunnels, EncapsulationHeaders) {
    for (const encapCase &c : encap_cases()) {
        SCOPED_TRACE(std::string(c.why) + ": " + c.setup);
        // The framework has run SetUp() once already; running it again per case drops the previous
        // neighbour 1 and the frames it sent.
        SetUp();
        via_neighbour();
        th_cmd(c.setup);
        th_rx(0, eth(kWdmac, kWsmac, c.ethtyp, c.payload));
        std::vector<bytes> out = th_sent(1);
        if (c.outType == 0) {
            // Looks at all ports and not just port 1: a refused payload must not leak out
            // anywhere, the CPU port included.
            EXPECT_TRUE(th.sent.empty());
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        // rfind with position 0 can match at the start only, so this asks whether the command
        // begins with "pwhenei". That kind alone puts the d2/c2 pair on the outside.
        bool pw = c.setup.rfind("pwhenei", 0) == 0;
        EXPECT_EQ(tohex(out[0]),
                  tohex(eth(pw ? "0200000000d2" : kNdmac, pw ? "0200000000c2" : kNsmac, c.outType, c.out)));
    }
}

// The outer IPv4 header verifies with a checksum computed here, and its
// fixed fields are those of a tunnel: TTL 255, identification 0, no flags.
TEST_F(Tunnels, OuterIpv4HeaderVerifies) {
    via_neighbour();
    th_cmd(cmd("gre", 4));
    th_rx(0, eth(kWdmac, kWsmac, 0x0800, kIn4));
    ASSERT_EQ(th_sent(1).size(), 1u);
    bytes f = th_sent(1)[0];
    // The sum runs over the whole header with its checksum field left in place, so a correct
    // header gives 0.
    EXPECT_EQ(inet_csum(&f[14], 20), 0);
    // The first ten header bytes, stopping before the checksum: version and header length 45, TOS
    // 00, total length, identification 0000, flags and offset 0000, TTL ff, protocol 2f (47). The
    // total is 20 + 4 + 31 = 55, written 0037.
    EXPECT_EQ(tohex(bytes(f.begin() + 14, f.begin() + 24)),
              "4500" + tohex(be16(20 + 4 + (int)kIn4.size())) + "00000000ff2f");
}

// PPPoE session neighbours are written by the PPPoE commands; the records
// are put in directly here.
TEST_F(Tunnels, PppoeEncapsulation) {
    struct {
        const char *why;
        // The neighbour kind stored in the record: 2 is plain PPPoE, 15 is PPPoE carried in a
        // pseudowire.
        int cmd;
        int ethtyp;
        bytes payload;
        bytes ppp;  // protocol field and what follows it
    } cases[] = {
        {"IPv4", 2, 0x0800, kIn4, cat(hx("0021"), kIn4)},
        {"PolKA is carried", 2, 0x8842, kInPolka, cat(hx("004d"), kInPolka)},
        {"bridged Ethernet", 2, 0x6558, kInEth, cat(hx("0031 0001"), kInEth)},
        {"NSH", 2, 0x894f, hx("0006"), hx("004b 0006")},
        {"over a pseudowire", 15, 0x86dd, kIn6, cat(hx("0057"), kIn6)},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.why);
        SetUp();
        via_neighbour();
        neigh_entry n;
        // The whole struct goes into the table, so it is zeroed first; fields that a case does not
        // set, and padding, then hold known values.
        memset(&n, 0, sizeof n);
        n.id = 1;
        n.cmd = c.cmd;
        n.port = 1;
        n.aclport = 9;
        // Becomes the PPPoE session id, the 1234 behind 1100 in the expected header.
        n.instance = 0x1234;
        memcpy(n.dmac, hx(kNdmac).data(), 6);
        memcpy(n.smac, hx(kNsmac).data(), 6);
        memcpy(n.dmac2, hx("0200000000d2").data(), 6);
        memcpy(n.smac2, hx("0200000000c2").data(), 6);
        // For kind 15 these two fields hold labels and not ports: 30 is the transport label on
        // top, 40 the pseudowire label at the bottom. Kind 2 leaves them out of its frame.
        n.srcPort = 30;
        n.dstPort = 40;
        table_add(&neigh_table, &n);
        th_rx(0, eth(kWdmac, kWsmac, c.ethtyp, c.payload));
        ASSERT_EQ(th_sent(1).size(), 1u);
        // The PPPoE length counts the PPP protocol field and the payload but not the 6-byte PPPoE
        // header: for kIn4 that is 2 + 31 = 33, written 0021.
        bytes pppoe = eth(kNdmac, kNsmac, 0x8864, cat(cat(hx("1100 1234"), be16((int)c.ppp.size())), c.ppp));
        // Over a pseudowire the complete PPPoE frame, MACs included, is the payload behind the two
        // labels, so the plain result is reused and wrapped.
        bytes want = c.cmd == 2 ? pppoe
                                : eth("0200000000d2", "0200000000c2", 0x8847,
                                      cat(cat(label(30, false), label(40, true)), pppoe));
        EXPECT_EQ(tohex(th_sent(1)[0]), tohex(want));
    }
    SetUp();
    via_neighbour();
    neigh_entry n;
    memset(&n, 0, sizeof n);
    n.id = 1;
    n.cmd = 2;
    n.port = 1;
    table_add(&neigh_table, &n);
    th_rx(0, eth(kWdmac, kWsmac, 0x9000, hx("00")));
    EXPECT_TRUE(th.sent.empty()) << "a payload without a PPP number is not sent";
}

// A routed packet takes the same way into a tunnel, its TTL lowered once.
TEST_F(Tunnels, RoutedIntoGre) {
    th_cmd(cmd("gre", 4));
    th_cmd("route4_add_198.51.100.0_24_1_0_0");
    th_rx(0, wire(4, kIn4));
    ASSERT_EQ(th_sent(1).size(), 1u);
    // Only the inner packet shows the routing hop, 64 down to 63. The tunnel's own header still
    // starts at 255.
    bytes in = ipv4("198.51.100.1", "198.51.100.2", 17, 63, udp(1000, 2000, hx("c0ffee")));
    EXPECT_EQ(tohex(th_sent(1)[0]), tohex(eth(kNdmac, kNsmac, 0x0800, outer(4, 47, cat(hx("0000 0800"), in)))));
}

// ------------------------------------------------------------ termination

struct termCase {
    const char *why;
    std::string setup;  // tunnel or member command
    int fam;            // outer family
    int proto;          // outer IP protocol
    bytes payload;      // after the outer IP header
    // A negative value is a third outcome: no tunnel record matches, so the packet is punted to
    // the controller. With 0 a tunnel does match but drops the packet and counts it.
    int ethtyp;         // what comes out on the tunnel interface; 0 none
    bytes inner;        // and its payload
};

// Bridge member tunnels, addresses as in cmd(): bridge 1, a station MAC,
// then the member's tokens.
std::string member(const std::string &word, int fam, const std::string &mid,
                   const std::string &station = "02:00:00:00:00:e9") {
    // The layout of mid depends on the kind. For bridgevxlan "5_77_0_100_4789_4790" is neighbour
    // 5, VNI 77, VRF 0, virtual port 100, our port and the remote port; bridgepckoudp puts the two
    // ports first.
    std::string l = fam == 4 ? kL4 : kL6, r = fam == 4 ? kR4 : kR6;
    return word + std::to_string(fam) + "_add_1_" + station + "_" + l + "_" + r + "_" + mid;
}

std::vector<termCase> term_cases() {
    std::vector<termCase> v;
    for (int f : {4, 6}) {
        // Packets in these cases travel toward us, so their ports are the command's in reverse: a
        // tunnel set up with 1701_1702 receives from 1702 to 1701.
        bytes l2tp = hx("0202 1234 5678 0000 ff03");
        std::string l2 = cmd("l2tp", f, "_1701_1702_305419896");
        v.push_back({"GRE: the protocol type becomes the ethertype", cmd("gre", f), f, 47, cat(hx("0000 86dd"), kIn6),
                     0x86dd, kIn6});
        // The command has three addresses. The third is the one that incoming packets are matched
        // on as source, so the remote end goes there and our own address fills the first two.
        v.push_back({"mGRE",
                     "mgre" + std::to_string(f) + "_add_1_100_1_" + (f == 4 ? kL4 : kL6) + "_" + (f == 4 ? kL4 : kL6) +
                         "_" + (f == 4 ? kR4 : kR6) + "_" + kNmacs,
                     f, 47, cat(hx("0000 0800"), kIn4), 0x0800, kIn4});
        v.push_back({"L2TP IPv4 data", l2, f, 17, udp(1702, 1701, cat(cat(l2tp, hx("0021")), kIn4)), 0x0800, kIn4});
        v.push_back({"L2TP bridged: the frame begins 4 bytes after the protocol", l2, f, 17,
                     udp(1702, 1701, cat(cat(l2tp, hx("0031 0001")), kInEth)), 0x6558, kInEth});
        v.push_back({"L2TP unknown PPP protocol", l2, f, 17, udp(1702, 1701, cat(cat(l2tp, hx("1234")), kIn4)), 0, {}});
        // The source port 1703 is one off the configured 1702. An L2TP tunnel is matched on both
        // ports, so this is ordinary traffic to our address.
        v.push_back(
            {"L2TP on other ports is no tunnel", l2, f, 17, udp(1703, 1701, cat(cat(l2tp, hx("0021")), kIn4)), -1, {}});
        // The seven outer protocols that one ipip command accepts, each with the ethertype it
        // turns into; IpipDelRemovesSevenRecords counts the same seven. The first entry spells out
        // std::tuple because it fixes the element type for the bare braces after it.
        for (auto [p, et, in] : {std::tuple{4, 0x0800, kIn4},
                                 {41, 0x86dd, kIn6},
                                 {137, 0x8847, kInMpls},
                                 {143, 0x6558, kInEth},
                                 {145, 0x894f, hx("0006 0102")},
                                 {57, 0x8909, hx("0101")},
                                 {53, 0x88e5, hx("0102")}})
            v.push_back({"IP-in-IP, one command for every payload", cmd("ipip", f), f, p, in, et, in});
        std::string amt = cmd("amt", f, "_2268_2269");
        v.push_back({"AMT data, IPv6", amt, f, 17, udp(2269, 2268, cat(hx("0600"), kIn6)), 0x86dd, kIn6});
        // The two bytes after the AMT header start with nibble 5, and the version nibble is what
        // tells IPv4 (4) from IPv6 (6) here.
        v.push_back({"AMT data, neither IPv4 nor IPv6", amt, f, 17, udp(2269, 2268, hx("0600 5000")), 0, {}});
        std::string gtp = cmd("gtp", f, "_2152_2153_1");
        // The flags, the length 1234 and the id ffffffff all disagree with the packet or with the
        // command's id 1, and the packet is delivered all the same.
        v.push_back({"GTP-U: the header is not examined", gtp, f, 17,
                     udp(2153, 2152, cat(hx("32ff 1234 ffffffff"), kIn4)), 0x0800, kIn4});
        // The inner frame starts with MAC byte 02, whose high nibble 0 is neither 4 nor 6.
        v.push_back(
            {"GTP-U: not an IP packet", gtp, f, 17, udp(2153, 2152, cat(hx("30ff 1234 00000001"), kInEth)), 0, {}});
        std::string l3 = cmd("l3tp", f, "_9");
        v.push_back({"L2TPv3 IPv6", l3, f, 115, cat(hx("00000009 0057"), kIn6), 0x86dd, kIn6});
        v.push_back({"L2TPv3 bridged", l3, f, 115, cat(hx("00000009 0031 0001"), kInEth), 0x6558, kInEth});
        v.push_back({"L2TPv3 unknown protocol", l3, f, 115, cat(hx("00000009 4321"), kIn4), 0, {}});
        std::string tm = cmd("tmux", f, "_0");
        int tl = 4 + (int)kIn4.size();
        // The length 35 covers header and packet, so the four zero bytes behind them must not come
        // out. The check byte is sent as 00 where the XOR would be 27: it is not verified on the
        // way in.
        v.push_back({"TMux: the frame is cut to the segment's length", tm, f, 18,
                     cat(cat(cat(be16(tl), hx("0400")), kIn4), hx("0000 0000")), 0x0800, kIn4});
        // One more than the bytes present, the smallest length that reaches past the end.
        v.push_back({"TMux: length beyond the frame", tm, f, 18, cat(cat(be16(tl + 1), hx("0400")), kIn4), 0, {}});
        // The length includes the 4-byte header, so 3 would leave a payload of -1 bytes.
        v.push_back({"TMux: length below 4", tm, f, 18, cat(hx("0003 0400"), kIn4), 0, {}});
        v.push_back({"TMux: unknown protocol", tm, f, 18, cat(cat(be16(tl), hx("0600")), kIn4), 0, {}});
        // The VNI in the packet is 0x00abcd while the command says 77: the member is found by
        // addresses and ports alone.
        v.push_back({"VXLAN with any VNI", member("bridgevxlan", f, "5_77_0_100_4789_4790"), f, 17,
                     udp(4790, 4789, cat(hx("08000000 00abcd00"), kInEth)), 0x6558, kInEth});
        v.push_back({"Ethernet in UDP", member("bridgepckoudp", f, "4789_4790_5_0_100"), f, 17, udp(4790, 4789, kInEth),
                     0x6558, kInEth});
        v.push_back({"EtherIP: the header is not examined", member("bridgeetherip", f, "5_0_100"), f, 97,
                     cat(hx("ffff"), kInEth), 0x6558, kInEth});
        std::string eo = member("bridgeeoip", f, "5_33_0_100");
        int el = (int)kInEth.size();
        // The length counts the Ethernet frame only, so the trailing eeee is cut. Tunnel id 33 is
        // 0x21 and travels low byte first, 21 00.
        v.push_back({"EoIP: cut to its length", eo, f, 47,
                     cat(cat(cat(hx("20016400"), be16(el)), hx("2100")), cat(kInEth, hx("eeee"))), 0x6558, kInEth});
        v.push_back({"EoIP: length beyond the frame",
                     eo,
                     f,
                     47,
                     cat(cat(cat(hx("20016400"), be16(el + 1)), hx("2100")), kInEth),
                     0,
                     {}});
        // EoIP shares outer protocol 47 with GRE; what sets it apart is 6400 in the protocol type,
        // and here that field is 6401.
        v.push_back({"EoIP: another GRE protocol",
                     eo,
                     f,
                     47,
                     cat(cat(cat(hx("20016401"), be16(el)), hx("2100")), kInEth),
                     0,
                     {}});
        v.push_back({"Ethernet in IP", member("bridgesreth", f, "5_0_100"), f, 143, kInEth, 0x6558, kInEth});
    }
    return v;
}

TEST_F(Tunnels, Termination) {
    for (const termCase &c : term_cases()) {
        SCOPED_TRACE(std::string(c.why) + ": " + c.setup);
        SetUp();
        // The command is run before the packet arrives, since it is what puts the tunnel record
        // into the VRF.
        th_cmd(c.setup);
        th_rx(0, from_remote(c.fam, c.proto, c.payload));
        if (c.ethtyp < 0) {
            // not a tunnel packet: local delivery without a policing list punts it
            EXPECT_TRUE(th_sent(kOut).empty());
            EXPECT_EQ(th_sent(kCpu).size(), 1u);
            continue;
        }
        if (c.ethtyp == 0) {
            EXPECT_TRUE(th.sent.empty());
            // The drop is charged to port 0, where the packet came in, and not to the tunnel
            // interface.
            EXPECT_EQ(ifaceStat[0]->dropPackets, 1);
            continue;
        }
        ASSERT_EQ(th_sent(kOut).size(), 1u);
        // The outer headers vanish but the received MAC pair stays: the inner payload comes out
        // behind the original MACs with just the ethertype changed.
        EXPECT_EQ(tohex(th_sent(kOut)[0]), tohex(eth(kWdmac, kWsmac, c.ethtyp, c.inner)));
    }
}

// Control traffic of a tunnel goes to the controller whole, whatever the
// punt budget says.
TEST_F(Tunnels, ControlTrafficPunted) {
    bytes l2tp = hx("0202 1234 5678 0000 ff03");
    // Each payload differs from a data packet in one field: L2TP starts with c8 in place of 02,
    // the PPP protocols are c021 and 8021 and not a network protocol, and the AMT type is 04 in
    // place of 06.
    struct {
        const char *why;
        std::string setup;
        int proto;
        bytes payload;
    } cases[] = {
        {"L2TP control message", cmd("l2tp", 4, "_1701_1702_1"), 17,
         udp(1702, 1701, hx("c802 000c 1234 0000 0000 0000"))},
        {"PPP control inside L2TP", cmd("l2tp", 4, "_1701_1702_1"), 17, udp(1702, 1701, cat(l2tp, hx("c021 0101")))},
        {"PPP control inside L2TPv3", cmd("l3tp", 4, "_1"), 115, hx("00000001 8021 0101")},
        {"AMT membership query", cmd("amt", 4, "_2268_2269"), 17, udp(2269, 2268, hx("0400 0000 0000"))},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.why);
        SetUp();
        // Exhausts the budget. Ordinary punts are dropped in this state, as
        // FragmentPuntedUnderBudget shows, while tunnel control traffic must still get through.
        punts = -1;
        th_cmd(c.setup);
        th_rx(0, from_remote(4, c.proto, c.payload));
        ASSERT_EQ(th_sent(kCpu).size(), 1u);
        EXPECT_EQ(tohex(th_sent(kCpu)[0]), tohex(punted(4, c.proto, c.payload)));
        // Guards against a second copy: the packet must not also come out on the tunnel interface.
        EXPECT_EQ(th.sent.size(), 1u);
    }
}

// Every offset a termination reads is checked against the frame's end: a
// packet one byte short of a field is dropped and counted. The frame goes
// on beyond the IP packet with the bytes that would make it valid, so a
// read past the packet's end would show.
TEST_F(Tunnels, TooShortDropped) {
    bytes l2tp = hx("0202 1234 5678 0000 ff03");
    int tl = 4 + (int)kIn4.size(), el = (int)kInEth.size();
    struct {
        const char *why;
        std::string setup;
        int proto;
        bytes payload;  // a complete packet
        // Counted from the end of the outer IP header. "L2TP cut in the PPP protocol" keeps 19: 8
        // of UDP, 10 of L2TP up to ff03, and 1 of the 2 protocol bytes. The UDP length inside is
        // left at its full value; just the IP header tells the truth.
        int keep;       // how much of it the IP header says there is
    } cases[] = {
        {"GRE without its protocol type", cmd("gre", 4), 47, cat(hx("0000 0800"), kIn4), 3},
        {"L2TP without its first byte", cmd("l2tp", 4, "_1701_1702_1"), 17,
         udp(1702, 1701, cat(cat(l2tp, hx("0021")), kIn4)), 8},
        {"L2TP cut in the PPP protocol", cmd("l2tp", 4, "_1701_1702_1"), 17,
         udp(1702, 1701, cat(cat(l2tp, hx("0021")), kIn4)), 19},
        {"L2TP bridged without the bridging header", cmd("l2tp", 4, "_1701_1702_1"), 17,
         udp(1702, 1701, cat(cat(l2tp, hx("0031 0001")), kInEth)), 21},
        {"AMT without a message type", cmd("amt", 4, "_2268_2269"), 17, udp(2269, 2268, cat(hx("0600"), kIn4)), 8},
        {"AMT data without a packet", cmd("amt", 4, "_2268_2269"), 17, udp(2269, 2268, cat(hx("0600"), kIn4)), 10},
        {"GTP-U without a packet", cmd("gtp", 4, "_2152_2153_1"), 17,
         udp(2153, 2152, cat(hx("30ff 0000 00000001"), kIn4)), 16},
        {"L2TPv3 cut in the PPP protocol", cmd("l3tp", 4, "_1"), 115, cat(hx("00000001 0021"), kIn4), 5},
        {"TMux without a length", cmd("tmux", 4, "_0"), 18, cat(cat(be16(tl), hx("0400")), kIn4), 1},
        {"EoIP cut in its header", member("bridgeeoip", 4, "5_33_0_100"), 47,
         cat(cat(cat(hx("20016400"), be16(el)), hx("2100")), kInEth), 7},
        {"VXLAN cut in its header", member("bridgevxlan", 4, "5_77_0_100_4789_4790"), 17,
         udp(4790, 4789, cat(hx("08000000 00000100"), kInEth)), 15},
        {"Ethernet in UDP without the checksum field", member("bridgepckoudp", 4, "4789_4790_5_0_100"), 17,
         udp(4790, 4789, kInEth), 7},
        {"EtherIP without its header", member("bridgeetherip", 4, "5_0_100"), 97, cat(hx("3000"), kInEth), 1},
    };
    for (auto &c : cases) {
        for (int f : {4, 6}) {
            SCOPED_TRACE(std::string(c.why) + (f == 4 ? " over IPv4" : " over IPv6"));
            SetUp();
            std::string setup = c.setup;
            // Turns an IPv4 command into its IPv6 twin. The first '4' in the text is the family
            // digit behind the command word, since addresses and ports come later; a new case
            // whose word itself contains a 4 would break this.
            if (f == 6) {
                setup.replace(setup.find(kL4), strlen(kL4), kL6);
                setup.replace(setup.find(kR4), strlen(kR4), kR6);
                setup.replace(setup.find('4'), 1, "6");
            }
            th_cmd(setup);
            bytes frame = from_remote(f, c.proto, c.payload);
            if (f == 4) {
                // The total length sits at offset 16, 14 of Ethernet plus 2, and includes the
                // 20-byte header: keep 19 gives 39. The checksum at 24 must be zeroed and computed
                // again, or the packet could be dropped for a bad header and the test would pass
                // for the wrong reason.
                frame[16] = uint8_t((20 + c.keep) >> 8);
                frame[17] = uint8_t(20 + c.keep);
                frame[24] = frame[25] = 0;
                uint16_t sum = inet_csum(&frame[14], 20);
                frame[24] = sum >> 8;
                frame[25] = sum & 255;
            } else {
                // IPv6 counts the bytes after its 40-byte header, so keep goes in as it is, at
                // offset 14 + 4 = 18. There is no header checksum to renew.
                frame[18] = uint8_t(c.keep >> 8);
                frame[19] = uint8_t(c.keep);
            }
            th_rx(0, frame);
            EXPECT_TRUE(th.sent.empty());
            // Exactly one: the packet is neither lost without a trace nor counted twice.
            EXPECT_EQ(ifaceStat[0]->dropPackets, 1);
        }
    }
}

// Fragments are not reassembled: punted under the budget, not terminated
// and not counted by the tunnel.
TEST_F(Tunnels, FragmentPuntedUnderBudget) {
    th_cmd(cmd("gre", 4));
    bytes ip = ipv4(kR4, kL4, 47, 64, cat(hx("0000 0800"), kIn4));
    // Offset 0, so the GRE header is present and readable in this fragment; it is still not
    // terminated.
    ip[6] = 0x20;  // more fragments
    ip[10] = ip[11] = 0;
    uint16_t c = inet_csum(ip.data(), 20);
    ip[10] = c >> 8;
    ip[11] = c & 255;
    th_rx(0, wire(4, ip));
    EXPECT_EQ(th_sent(kCpu).size(), 1u);
    // What one punt leaves of the starting budget.
    EXPECT_EQ(punts, 9);
    // With the budget used up the same fragment is dropped: the list of sent frames stays at one
    // and the interface counts the drop.
    punts = -1;
    th_rx(0, wire(4, ip));
    EXPECT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(ifaceStat[0]->dropPackets, 1);
    tun4_entry key;
    // The key is a whole record, so it is zeroed before the match fields are set. The ports stay 0
    // because GRE has none.
    memset(&key, 0, sizeof key);
    // The tunnel table is keyed as packets arrive, so the remote end is the source and our address
    // the destination.
    key.srcAddr = 0xc0000202;
    key.dstAddr = 0xc0000201;
    key.proto = 47;
    tun4_entry *t = table_get<tun4_entry>(&vrf4_find(0)->tunnels, &key);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->packets, 0);

    // The first fragment of an IPv6 packet too, offset 0 or not.
    SetUp();
    th_cmd(cmd("gre", 6));
    // A fragment header as IPv6 next header 44: inner protocol 2f (47), offset and more-fragments
    // flag both 0. Even a packet that is whole behind such a header counts as a fragment.
    bytes frag = cat(hx("2f00 0000 00000001"), cat(hx("0000 0800"), kIn4));
    th_rx(0, wire(6, ipv6(kR6, kL6, 44, 64, frag)));
    EXPECT_EQ(th_sent(kCpu).size(), 1u);
    EXPECT_TRUE(th_sent(kOut).empty());
}

// The tunnel record counts what it terminates; a source that is not the
// remote end is not the tunnel.
TEST_F(Tunnels, CountsAndMatchesRemoteOnly) {
    th_cmd(cmd("gre", 4));
    bytes f = from_remote(4, 47, cat(hx("0000 0800"), kIn4));
    th_rx(0, f);
    th_rx(0, f);
    tun4_entry key;
    memset(&key, 0, sizeof key);
    key.srcAddr = 0xc0000202;
    key.dstAddr = 0xc0000201;
    key.proto = 47;
    tun4_entry *t = table_get<tun4_entry>(&vrf4_find(0)->tunnels, &key);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->packets, 2);
    // The byte counter takes the full received frame, Ethernet header included, and not just the
    // payload that comes out.
    EXPECT_EQ(t->bytes, 2 * (int64_t)f.size());
    EXPECT_EQ(th_sent(kOut).size(), 2u);

    // Everything but the source address is as before. Without a matching record the packet goes to
    // local delivery, which punts it.
    th_rx(0, wire(4, ipv4("192.0.2.3", kL4, 47, 64, cat(hx("0000 0800"), kIn4))));
    EXPECT_EQ(th_sent(kOut).size(), 2u);
    EXPECT_EQ(th_sent(kCpu).size(), 1u);
    EXPECT_EQ(t->packets, 2);
}

// ------------------------------------------------------------ commands

template <class R>
std::vector<R> tunnels_of(table_head *t) {
    // Copies the records in table order, so the result can be checked by index and does not change
    // with later commands.
    std::vector<R> v;
    for (int i = 0; i < table_count(t); i++) v.push_back(*static_cast<R *>(table_at(t, i)));
    return v;
}

TEST_F(Tunnels, CommandRecords) {
    // The tokens after "add": id 7, tunnel interface 100, out port 3, our address, the remote
    // address, destination MAC, VRF 4, source MAC, our port, the remote port and the id 65538,
    // which needs more than 16 bits.
    th_cmd("l2tp4_add_7_100_3_192.0.2.1_192.0.2.2_02:00:00:00:00:d1_4_02:00:00:00:00:c1_1701_1702_65538");
    neigh_entry *n = table_get1<neigh_entry>(&neigh_table, 7);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->cmd, 4);
    EXPECT_EQ(n->ipver, 1);
    EXPECT_EQ(n->vrf, 4);
    EXPECT_EQ(n->port, 3);
    EXPECT_EQ(n->aclport, 100);
    EXPECT_EQ(n->instance, 65538);
    EXPECT_EQ(n->srcAddr[0], 0xc0000201u);
    EXPECT_EQ(n->dstAddr[0], 0xc0000202u);
    EXPECT_EQ(n->srcPort, 1701);
    EXPECT_EQ(n->dstPort, 1702);
    EXPECT_EQ(tohex(bytes(n->dmac, n->dmac + 6)) + tohex(bytes(n->smac, n->smac + 6)), kNdmac + kNsmac);
    auto t = tunnels_of<tun4_entry>(&vrf4_find(4)->tunnels);
    ASSERT_EQ(t.size(), 1u);
    // The neighbour holds the tunnel as packets leave, 1701 to 1702; the tunnel record holds it as
    // they arrive, so ports and addresses are swapped.
    EXPECT_EQ(t[0].srcPort, 1702);
    EXPECT_EQ(t[0].dstPort, 1701);
    EXPECT_EQ(t[0].srcAddr, 0xc0000202u);
    EXPECT_EQ(t[0].dstAddr, 0xc0000201u);
    EXPECT_EQ(t[0].proto, 17);
    EXPECT_EQ(t[0].cmd, 2);
    EXPECT_EQ(t[0].aclport, 100);
    EXPECT_EQ(t[0].nexthop, 7);

    // mgre: token 7 is the record's source, the VRF and MACs move one on
    th_cmd("mgre6_add_8_101_3_2001:db8::1_2001:db8::2_2001:db8::7_02:00:00:00:00:d1_5_02:00:00:00:00:c1");
    // The extra address pushes the VRF to 5 and the source MAC one token further; the checks below
    // would fail if the command were read with the layout of gre.
    n = table_get1<neigh_entry>(&neigh_table, 8);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->cmd, 3);
    EXPECT_EQ(n->ipver, 2);
    EXPECT_EQ(n->vrf, 5);
    EXPECT_EQ(tohex(bytes(n->smac, n->smac + 6)), kNsmac);
    auto t6 = tunnels_of<tun6_entry>(&vrf6_find(5)->tunnels);
    ASSERT_EQ(t6.size(), 1u);
    EXPECT_EQ(t6[0].srcAddr[3], 7u);
    EXPECT_EQ(t6[0].dstAddr[3], 2u);
    EXPECT_EQ(t6[0].proto, 47);

    // a member's record: remote port and address as the source
    th_cmd("bridgevxlan4_add_3_00:11:22:33:44:55_192.0.2.1_192.0.2.2_9_77_6_200_4789_4790");
    bridge_entry be;
    memset(&be, 0, sizeof be);
    be.bridge = 3;
    // The MAC is stored as two words: its last four bytes in mac[0], the first two, 00:11, in
    // mac[1] as 0x0011.
    be.mac[0] = 0x22334455;
    be.mac[1] = 0x11;
    bridge_entry *b = table_get<bridge_entry>(&bridge_table, &be);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->cmd, 4);
    EXPECT_EQ(b->nexthop, 9);
    EXPECT_EQ(b->instance, 77);
    EXPECT_EQ(b->srcPort, 4789);
    EXPECT_EQ(b->dstPort, 4790);
    // in key order: the way from any source port (port 0), then the record
    auto tv = tunnels_of<tun4_entry>(&vrf4_find(6)->tunnels);
    // One UDP member command leaves two tunnel records, one for the exact port pair and one with
    // source port 0 that stands for any port.
    ASSERT_EQ(tv.size(), 2u);
    EXPECT_EQ(tv[1].srcPort, 4790);
    EXPECT_EQ(tv[1].dstPort, 4789);
    EXPECT_EQ(tv[1].cmd, 3);
    EXPECT_EQ(tv[1].aclport, 200);
    EXPECT_EQ(tv[1].nexthop, 0);
    EXPECT_EQ(tv[0].srcPort, 0);
    EXPECT_EQ(tv[0].dstPort, 4789);
    // In the any-port record nexthop does not name a neighbour: it holds 4790, the remote port of
    // the exact record it belongs to.
    EXPECT_EQ(tv[0].nexthop, 4790);
    th_cmd("bridgevxlan4_del_3_00:11:22:33:44:55_192.0.2.1_192.0.2.2_9_77_6_200_4789_4790");
    EXPECT_EQ(table_get<bridge_entry>(&bridge_table, &be), nullptr);
    // The delete has to take the any-port record along with the exact one, or packets from the
    // remote would still match a member that is gone.
    EXPECT_EQ(table_count(&vrf4_find(6)->tunnels), 0);
}

TEST_F(Tunnels, IpipDelRemovesSevenRecords) {
    th_cmd(cmd("ipip", 4));
    // One record per inner protocol: 4, 41, 53, 57, 137, 143 and 145.
    EXPECT_EQ(table_count(&vrf4_find(0)->tunnels), 7);
    th_cmd(as_del(cmd("ipip", 4)));
    EXPECT_EQ(table_count(&vrf4_find(0)->tunnels), 0);
    EXPECT_EQ(table_get1<neigh_entry>(&neigh_table, 1), nullptr);
    th_rx(0, from_remote(4, 4, kIn4));
    EXPECT_TRUE(th_sent(kOut).empty());
}

// ------------------------------------------------------------ SRv6

TEST_F(Tunnels, Srv6Encapsulation) {
    th_cmd(std::string("neigh4_add_7_192.0.2.7_") + kNmacs + "_1");
    th_cmd("srvroute4_add_10.0.0.0_8_7_0_0_2001:db8::1");
    th_cmd("srvroute6_add_2001:db8:a::_48_7_0_0_2001:db8::1");
    bytes in4 = ipv4("198.51.100.1", "10.1.2.3", 17, 64, udp(1, 2, hx("00")));
    th_rx(0, wire(4, in4));
    // The packet has been sent already, so its buffer now becomes the expected inner packet: TTL
    // one lower, and the checksum zeroed before it is computed anew. For IPv6 below, the hop limit
    // at offset 7 is all that changes.
    in4[8] = 63;
    in4[10] = in4[11] = 0;
    uint16_t c = inet_csum(in4.data(), 20);
    in4[10] = c >> 8;
    in4[11] = c & 255;
    bytes in6 = ipv6("2001:db8:9::1", "2001:db8:a::1", 17, 64, udp(1, 2, hx("00")));
    th_rx(0, wire(6, in6));
    in6[7] = 63;
    ASSERT_EQ(th_sent(1).size(), 2u);
    // The route's target address serves as both source and destination of the outer header. The
    // outer next header tells the inner family: 4 for IPv4, 41 for IPv6.
    EXPECT_EQ(tohex(th_sent(1)[0]), tohex(eth(kNdmac, kNsmac, 0x86dd, ipv6(kL6, kL6, 4, 255, in4))));
    EXPECT_EQ(tohex(th_sent(1)[1]), tohex(eth(kNdmac, kNsmac, 0x86dd, ipv6(kL6, kL6, 41, 255, in6))));

    // The same prefix again, now with neighbour 8, which does not exist. The new route replaces
    // the one through neighbour 7, so the packet has no way out.
    th_cmd("srvroute4_add_10.0.0.0_8_8_0_0_2001:db8::1");
    th_rx(0, wire(4, ipv4("198.51.100.1", "10.1.2.3", 17, 64, udp(1, 2, hx("00")))));
    EXPECT_EQ(th.sent.size(), 2u) << "no neighbour: dropped";
    EXPECT_EQ(ifaceStat[0]->dropPackets, 1);
}

TEST_F(Tunnels, Srv6Endpoints) {
    // Moves port 0 out of the VRF 0 that SetUp() gave it. Outer packets are looked up in VRF 1,
    // while the inner routes are in VRFs 2 and 3, so an inner packet can leave only if the segment
    // switches the VRF.
    th_cmd("portvrf_add_0_1");
    th_cmd("portvrf_add_1_0");  // the neighbours' interface
    th_cmd("mysrv4_add_1_2001:db8::5_2");
    th_cmd("mysrv6_add_1_2001:db8::6_3");
    th_cmd("mysrv6_add_1_2001:db8::7_9");  // VRF 9 has no IPv6 record
    th_cmd(std::string("neigh4_add_7_192.0.2.7_") + kNmacs + "_1");
    th_cmd(std::string("neigh6_add_8_2001:db8::8_02:00:00:00:00:d1_3_02:00:00:00:00:c1_1"));
    th_cmd("route4_add_198.51.100.0_24_7_0_2");
    th_cmd("route6_add_2001:db8:9::_48_8_0_3");

    th_rx(0, wire(6, ipv6("2001:db8::99", "2001:db8::5", 4, 64, kIn4)));
    bytes in4 = ipv4("198.51.100.1", "198.51.100.2", 17, 63, udp(1000, 2000, hx("c0ffee")));
    ASSERT_EQ(th_sent(1).size(), 1u);
    EXPECT_EQ(tohex(th_sent(1)[0]), tohex(eth(kNdmac, kNsmac, 0x0800, in4)));
    // Each lookup is counted where it happens: the outer packet once in IPv6 VRF 1, the inner one
    // once in IPv4 VRF 2.
    EXPECT_EQ(vrf6_find(1)->packets, 1);
    EXPECT_EQ(vrf4_find(2)->packets, 1);

    // the outer next header does not decide: the action reads IPv6 here
    th_rx(0, wire(6, ipv6("2001:db8::99", "2001:db8::6", 59, 64, kIn6)));
    bytes in6 = kIn6;
    in6[7] = 63;
    ASSERT_EQ(th_sent(1).size(), 2u);
    EXPECT_EQ(tohex(th_sent(1)[1]), tohex(eth(kNdmac, kNsmac, 0x86dd, in6)));

    // Segment ::5 hands packets to an IPv4 VRF. The next header 41 is correct for this payload,
    // but the action still expects IPv4.
    th_rx(0, wire(6, ipv6("2001:db8::99", "2001:db8::5", 41, 64, kIn6)));
    EXPECT_EQ(ifaceStat[0]->dropPackets, 1) << "an IPv6 packet fails the IPv4 version check";
    th_rx(0, wire(6, ipv6("2001:db8::99", "2001:db8::7", 41, 64, kIn6)));
    EXPECT_EQ(ifaceStat[0]->dropPackets, 2) << "no IPv6 VRF 9";
    EXPECT_EQ(th.sent.size(), 2u);
    // Neither the mysrv6 command nor the failed packet may create the VRF it refers to.
    EXPECT_EQ(vrf6_find(9), nullptr);

    th_cmd("mysrv6_del_1_2001:db8::6_3");
    // The delete takes away the segment's route and leaves the VRF records, which other routes may
    // still use.
    EXPECT_NE(vrf6_find(3), nullptr);
    EXPECT_NE(vrf6_find(1), nullptr);
    th_rx(0, wire(6, ipv6("2001:db8::99", "2001:db8::6", 41, 64, kIn6)));
    EXPECT_EQ(th_sent(kCpu).size(), 1u) << "without its route the segment is unknown: punted";
}

// Segments nested in segments of our own end within the reach of the layer
// loop (inner packet within 498 bytes of the frame's start), however many
// headers the packet brings.
TEST_F(Tunnels, Srv6NestingBounded) {
    th_cmd("mysrv6_add_0_2001:db8::6_0");
    th_cmd(std::string("neigh6_add_8_2001:db8::8_") + kNmacs + "_1");
    th_cmd("portvrf_add_1_0");
    th_cmd("route6_add_2001:db8:9::_48_8_0_0");
    // Each layer adds a 40-byte IPv6 header behind the 14 bytes of Ethernet. With 12 layers the
    // inner packet starts at 14 + 480 = 494, inside the limit; with 13 it starts at 534 and the
    // packet is dropped. 1500 layers show that the work stays bounded for a very large packet.
    for (int depth : {12, 13, 1500}) {
        SCOPED_TRACE(depth);
        bytes p = kIn6;
        for (int i = 0; i < depth; i++) p = ipv6(kR6, "2001:db8::6", 41, 64, p);
        // SetUp() is not run again in this loop, so the routes stay, and what the previous depth
        // left has to be cleared by hand.
        th.sent.clear();
        ifaceStat[0]->dropPackets = 0;
        th_rx(0, wire(6, p));
        EXPECT_EQ(th_sent(1).size(), depth == 12 ? 1u : 0u);
        EXPECT_EQ(ifaceStat[0]->dropPackets, depth == 12 ? 0 : 1);
    }
}

// ------------------------------------------------------------ bridge members, way out

// Neighbour 1, plain, on port 1: only the member's own headers show.
const std::string kPlainNeigh = std::string("neigh4_add_1_192.0.2.9_") + kNmacs + "_1";

struct memberOut {
    const char *why;
    std::string setup;
    int fam;
    int proto;
    bytes hdr;  // between the outer IP header and the Ethernet frame
};

// The bridge switches a frame toward a member station: the frame leaves
// whole inside the member's headers.
TEST_F(Tunnels, BridgeMemberHeaders) {
    // Destination e9 is the default station of member(), so the bridge finds the tunnel member
    // under it. Source e2 is registered on port 0, where the frame comes in.
    const bytes toMember = eth("0200000000e9", "0200000000e2", 0x0800, kIn4);
    int fl = (int)toMember.size();
    std::vector<memberOut> cases;
    for (int f : {4, 6}) {
        // 4789 and 4790 are 12b5 and 12b6. The UDP length is 8 for UDP, 8 for VXLAN and the frame.
        // VNI 1193046 is 0x123456 and fills the top three bytes of the last word.
        cases.push_back({"VXLAN: ports from the command", member("bridgevxlan", f, "1_1193046_0_100_4789_4790"), f, 17,
                         cat(hx("12b5 12b6"), cat(be16(16 + fl), hx("0000 08000000 12345600")))});
        cases.push_back({"Ethernet in UDP", member("bridgepckoudp", f, "5000_5001_1_0_100"), f, 17,
                         cat(hx("1388 1389"), cat(be16(8 + fl), hx("0000")))});
        cases.push_back({"EtherIP", member("bridgeetherip", f, "1_0_100"), f, 97, hx("3000")});
        // 258 is 0x0102 and is written low byte first, 02 01. An id with two different bytes is
        // needed to show the order.
        cases.push_back({"EoIP: tunnel id little-endian", member("bridgeeoip", f, "1_258_0_100"), f, 47,
                         cat(cat(hx("20016400"), be16(fl)), hx("0201"))});
        cases.push_back({"Ethernet in IP", member("bridgesreth", f, "1_0_100"), f, 143, {}});
    }
    for (auto &c : cases) {
        SCOPED_TRACE(c.why);
        SetUp();
        th_cmd(kPlainNeigh);
        th_cmd("portbridge_add_0_1");
        th_cmd("bridgemac_add_1_02:00:00:00:00:e2_0");
        th_cmd(c.setup);
        th_rx(0, toMember);
        ASSERT_EQ(th_sent(1).size(), 1u);
        EXPECT_EQ(tohex(th_sent(1)[0]), tohex(eth(kNdmac, kNsmac, c.fam == 4 ? 0x0800 : 0x86dd,
                                                  outer(c.fam, c.proto, cat(c.hdr, toMember)))));
    }

    // bridgesrv6: the one target address is source and destination
    SetUp();
    th_cmd(kPlainNeigh);
    th_cmd("portbridge_add_0_1");
    th_cmd("bridgemac_add_1_02:00:00:00:00:e2_0");
    th_cmd("bridgesrv6_add_1_02:00:00:00:00:e9_x_1_2001:db8::77");
    th_rx(0, toMember);
    ASSERT_EQ(th_sent(1).size(), 1u);
    EXPECT_EQ(tohex(th_sent(1)[0]),
              tohex(eth(kNdmac, kNsmac, 0x86dd, ipv6("2001:db8::77", "2001:db8::77", 143, 255, toMember))));
    // The same bridge and station again with neighbour 99: the record is overwritten, and the
    // frame now has no neighbour to go to.
    th_cmd("bridgesrv6_add_1_02:00:00:00:00:e9_x_99_2001:db8::77");
    th_rx(0, toMember);
    EXPECT_EQ(th.sent.size(), 1u);
    EXPECT_EQ(ifaceStat[0]->dropPackets, 1) << "missing neighbour";
}

// The way back: a frame out of a member tunnel re-enters on the member's
// virtual port and is switched in its bridge; an Ethernet frame behind a
// bridgesrv segment is switched directly.
TEST_F(Tunnels, MembersDeliverIntoBridge) {
    // Interface 100 becomes a port of bridge 1, and the inner frame's destination e1 is placed on
    // port 2.
    th_cmd("portbridge_add_100_1");
    th_cmd("bridgemac_add_1_02:00:00:00:00:e1_2");
    th_cmd(member("bridgevxlan", 4, "5_77_0_100_4789_4790", "02:00:00:00:00:e2"));
    th_rx(0, from_remote(4, 17, udp(4790, 4789, cat(hx("08000000 00000400"), kInEth))));
    ASSERT_EQ(th_sent(2).size(), 1u);
    // The connection from SetUp() would also send to port 2, but with the received MACs and
    // ethertype 0x6558 in front. A match with the bare inner frame shows that the bridge switched
    // it.
    EXPECT_EQ(tohex(th_sent(2)[0]), tohex(kInEth));

    th_cmd("bridgesrv_add_1_0_2001:db8::5");
    th_rx(0, wire(6, ipv6(kR6, "2001:db8::5", 143, 64, kInEth)));
    ASSERT_EQ(th_sent(2).size(), 2u);
    EXPECT_EQ(tohex(th_sent(2)[1]), tohex(kInEth));
    // 13 bytes, one less than an Ethernet header.
    th_rx(0, wire(6, ipv6(kR6, "2001:db8::5", 143, 64, bytes(kInEth.begin(), kInEth.begin() + 13))));
    EXPECT_EQ(ifaceStat[0]->dropPackets, 1) << "an Ethernet header cut short";

    // after "del" the remote's frames are no tunnel traffic: punted by local delivery
    th_cmd(as_del(member("bridgevxlan", 4, "5_77_0_100_4789_4790", "02:00:00:00:00:e2")));
    th_rx(0, from_remote(4, 17, udp(4790, 4789, cat(hx("08000000 00000400"), kInEth))));
    EXPECT_EQ(th_sent(2).size(), 2u);
    EXPECT_EQ(th_sent(kCpu).size(), 1u);
}

// Standard VTEPs send from a source port of their own choosing (a hash of
// the inner flow): a UDP member is found by the remote address, our
// address and our port, and the full pair still picks its own record
// first. Frames of each case go in order; each names where it must come
// out: an out port of a member, or the CPU (no tunnel matched).
TEST_F(Tunnels, UdpMembersMatchAnySourcePort) {
    struct rxCase {
        // Any other text means a different host: the value is not parsed, and the loop below picks
        // address .3 or ::3 for the family.
        const char *from;  // null: the remote end
        int sport, dport;
        int out;  // -1: matched by a tunnel and dropped there
    };
    struct memberCase {
        const char *why;
        // Command templates: "@" stands for the family digit, "_L_" and "_R_" for our address and
        // the remote one. They are run in order, which matters where two members share a local
        // port or one of them is deleted.
        std::vector<std::string> setup;  // after two tunnel interfaces: 100 -> 2, 101 -> 3
        std::vector<rxCase> rx;
    };
    const int kOut2 = 3;
    std::vector<memberCase> cases = {
        {"exact pair, other source ports, another local port, another remote",
         {"bridgevxlan@_add_1_02:00:00:00:00:e2_L_R_5_77_0_100_4789_4790"},
         {{nullptr, 4790, 4789, kOut},
          {nullptr, 49152, 4789, kOut},
          {nullptr, 65535, 4789, kOut},
          {nullptr, 1, 4789, kOut},
          {nullptr, 4790, 4800, kCpu},
          {"X", 4790, 4789, kCpu},
          {"X", 50000, 4789, kCpu}}},
        {"Ethernet in UDP",
         {"bridgepckoudp@_add_1_02:00:00:00:00:e2_L_R_4789_4790_5_0_100"},
         {{nullptr, 4790, 4789, kOut}, {nullptr, 33333, 4789, kOut}, {nullptr, 33333, 4790, kCpu}}},
        {"two members to one remote on different local ports",
         {"bridgevxlan@_add_1_02:00:00:00:00:e2_L_R_5_77_0_100_4789_4789",
          "bridgevxlan@_add_1_02:00:00:00:00:e3_L_R_5_78_0_101_4790_4789"},
         {{nullptr, 4789, 4789, kOut},
          {nullptr, 4789, 4790, kOut2},
          {nullptr, 40000, 4789, kOut},
          {nullptr, 40000, 4790, kOut2},
          {nullptr, 40000, 4791, kCpu}}},
        {"two members of one local port: each exact pair its own, any other port the first",
         {"bridgevxlan@_add_1_02:00:00:00:00:e2_L_R_5_77_0_100_4789_4790",
          "bridgevxlan@_add_1_02:00:00:00:00:e3_L_R_5_78_0_101_4789_4791"},
         {{nullptr, 4790, 4789, kOut}, {nullptr, 4791, 4789, kOut2}, {nullptr, 40000, 4789, kOut}}},
        {"the first member gone, the second takes any source port",
         {"bridgevxlan@_add_1_02:00:00:00:00:e2_L_R_5_77_0_100_4789_4790",
          "bridgevxlan@_add_1_02:00:00:00:00:e3_L_R_5_78_0_101_4789_4791",
          "bridgevxlan@_del_1_02:00:00:00:00:e2_L_R_5_77_0_100_4789_4790"},
         {{nullptr, 4790, 4789, kOut2}, {nullptr, 4791, 4789, kOut2}, {nullptr, 40000, 4789, kOut2}}},
        {"the second member gone, the first keeps any source port",
         {"bridgevxlan@_add_1_02:00:00:00:00:e2_L_R_5_77_0_100_4789_4790",
          "bridgevxlan@_add_1_02:00:00:00:00:e3_L_R_5_78_0_101_4789_4791",
          "bridgevxlan@_del_1_02:00:00:00:00:e3_L_R_5_78_0_101_4789_4791"},
         {{nullptr, 4791, 4789, kOut}, {nullptr, 40000, 4789, kOut}}},
        {"both gone: nothing left, not even the way from any port",
         {"bridgevxlan@_add_1_02:00:00:00:00:e2_L_R_5_77_0_100_4789_4790",
          "bridgevxlan@_add_1_02:00:00:00:00:e3_L_R_5_78_0_101_4789_4791",
          "bridgevxlan@_del_1_02:00:00:00:00:e2_L_R_5_77_0_100_4789_4790",
          "bridgevxlan@_del_1_02:00:00:00:00:e3_L_R_5_78_0_101_4789_4791"},
         {{nullptr, 40000, 4789, kCpu}}},
        {"a member whose remote port is 0 takes every source port itself",
         {"bridgevxlan@_add_1_02:00:00:00:00:e2_L_R_5_77_0_100_4789_0"},
         {{nullptr, 0, 4789, kOut}, {nullptr, 40000, 4789, kOut}}},
        // (the VXLAN payload is no L2TP data: matched, it is dropped)
        {"IP tunnels over UDP keep their exact pair",
         {"l2tp@_add_1_100_1_L_R_02:00:00:00:00:d1_0_02:00:00:00:00:c1_1701_1702_1"},
         {{nullptr, 1702, 1701, -1}, {nullptr, 40000, 1701, kCpu}}},
    };
    for (const memberCase &c : cases) {
        for (int f : {4, 6}) {
            SCOPED_TRACE(std::string(c.why) + (f == 4 ? " over IPv4" : " over IPv6"));
            SetUp();
            th_cmd("loconnifc_add_101_" + std::to_string(kOut2));
            // A copy, because the placeholders are replaced in place and the template is needed
            // again for the other family. The inner loop ends because no replacement text contains
            // the placeholder it replaces.
            for (std::string l : c.setup) {
                for (auto [from, to] : {std::pair<std::string, std::string>{"@", std::to_string(f)},
                                        {"_L_", std::string("_") + (f == 4 ? kL4 : kL6) + "_"},
                                        {"_R_", std::string("_") + (f == 4 ? kR4 : kR6) + "_"}})
                    for (size_t i; (i = l.find(from)) != std::string::npos;) l.replace(i, from.size(), to);
                th_cmd(l);
            }
            for (const rxCase &r : c.rx) {
                SCOPED_TRACE("from " + std::string(r.from ? r.from : "R") + " port " + std::to_string(r.sport) +
                             " to " + std::to_string(r.dport));
                th.sent.clear();
                const char *src = r.from ? (f == 4 ? "192.0.2.3" : "2001:db8::3") : (f == 4 ? kR4 : kR6);
                const char *dst = f == 4 ? kL4 : kL6;
                // One payload serves all member kinds. For Ethernet in UDP the 8 VXLAN bytes are
                // simply the start of the frame, which does no harm as the check below compares
                // the out port and not the contents.
                bytes pl = udp(r.sport, r.dport, cat(hx("08000000 00000400"), kInEth));
                th_rx(0, wire(f, f == 4 ? ipv4(src, dst, 17, 64, pl) : ipv6(src, dst, 17, 64, pl)));
                // Nothing at all may be sent here. A packet that no tunnel matched would show up
                // on the CPU port, so an empty list means that the tunnel took it and dropped it.
                if (r.out < 0) {
                    EXPECT_TRUE(th.sent.empty());
                    continue;
                }
                ASSERT_EQ(th.sent.size(), 1u);
                EXPECT_EQ(th.sent[0].port, r.out);
            }
        }
    }
}

}  // namespace

// ------------------------------------------------------------ wire harness

namespace {

// Writes in the host's byte order, which the pcap format allows: a reader learns the order from
// the magic number. On a little-endian host the header word 0x00040002 comes out as the two 16-bit
// numbers 2 and 4, the format version.
void pcap_put32(FILE *f, uint32_t v) { fwrite(&v, 4, 1, f); }

// Frames from an independent tool, and every frame that leaves, for an
// independent dissector: driven by tests/dissect/check_pcap.py, which
// writes $QUARX_WIRE_DIR/script.txt with lines "reset", "cmd <command>"
// and "rx <port> <hex frame>". Every frame sent goes to out.pcap and, as
// "<rx number> <port> <hex>", to out.txt.
TEST(TunnelWire, ScriptedFrames) {
    const char *dir = getenv("QUARX_WIRE_DIR");
    if (dir == nullptr) GTEST_SKIP() << "driven by tests/dissect/check_pcap.py";
    std::string d = dir;
    FILE *script = fopen((d + "/script.txt").c_str(), "r");
    ASSERT_NE(script, nullptr);
    FILE *pcap = fopen((d + "/out.pcap").c_str(), "wb");
    FILE *text = fopen((d + "/out.txt").c_str(), "w");
    ASSERT_NE(pcap, nullptr);
    ASSERT_NE(text, nullptr);
    // classic pcap, microseconds, Ethernet
    for (uint32_t v : {0xa1b2c3d4u, 0x00040002u, 0u, 0u, 65535u, 1u}) pcap_put32(pcap, v);
    th_setup(8, kCpu);
    // 256 KiB, since a frame takes two hex digits per byte: 65535 bytes need 131070 characters. A
    // line longer than the buffer would be read in pieces and misunderstood. Static, to keep it
    // off the stack.
    static char line[1 << 18];
    // Counted up before the output is written, so the first "rx" line is number 0. A "reset" does
    // not start it again, which keeps the numbers unique over the script.
    int rx = -1;
    while (fgets(line, sizeof line, script) != nullptr) {
        std::string l = line;
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        if (l == "reset") {
            // This is the bare setup and not the fixture's SetUp(): the script has to configure
            // VRFs, addresses and interfaces with its own "cmd" lines.
            th_setup(8, kCpu);
        } else if (l.rfind("cmd ", 0) == 0) {
            th_cmd(l.substr(4));
        } else if (l.rfind("rx ", 0) == 0) {
            // The search starts behind "rx ". In "rx 12 ab" it finds position 5, so the port is
            // the two characters from 3 and the hex starts at 6.
            size_t sp = l.find(' ', 3);
            int port = atoi(l.substr(3, sp - 3).c_str());
            // Frames pile up in th.sent until a reset, so the count before the packet marks where
            // its own output begins.
            size_t before = th.sent.size();
            th_rx(port, hx(l.substr(sp + 1)));
            rx++;
            for (size_t i = before; i < th.sent.size(); i++) {
                const bytes &f = th.sent[i].data;
                fprintf(text, "%d %d %s\n", rx, th.sent[i].port, tohex(f).c_str());
                // The pcap record header: seconds, microseconds, stored length and original
                // length. The seconds carry the rx number, so a packet seen in the dissector can
                // be traced back to the script line that caused it.
                for (uint32_t v : {uint32_t(rx), 0u, uint32_t(f.size()), uint32_t(f.size())}) pcap_put32(pcap, v);
                fwrite(f.data(), 1, f.size(), pcap);
            }
        }
    }
    fclose(script);
    fclose(pcap);
    fclose(text);
}

}  // namespace
