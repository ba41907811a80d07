// What the policy tests share: a routed network, packet builders whose
// checksums are computed here from scratch (never by the code under
// test), record accessors, and a way to run one step on a packet.
//
// Network: ports 1 and 2 route in VRF 5, port 3 is the CPU port. Next hop
// 100 (IPv4) and 101 (IPv6) sit behind port 2 and carry 192.168.0.0/16
// and 2001:db8::/32; next hop 200 (IPv4) and 201 (IPv6) sit behind port 1
// and carry 10.0.0.0/24 and 2001:db9::/32.
#pragma once

#include <arpa/inet.h>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "containers/table.h"
#include "pipeline/ipinfo.h"
#include "pipeline/pipeline.h"
#include "quarx.h"
#include "testhost.h"

namespace pol {

inline const char *kHostMac = "0000000000aa";  // the router as the sender sees it
inline const char *kPeerMac = "0000000000bb";
inline const char *kNbrMac = "000000000002";  // next hops 100 and 101
inline const char *kOurMac = "000000000001";
inline const char *kBackMac = "000000000003";  // next hops 200 and 201

// ------------------------------------------------------------ transport

inline bytes be16(int v) { return {uint8_t(v >> 8), uint8_t(v)}; }

inline bytes udp_hdr(int sport, int dport, const bytes &data) {
    return cat(cat(cat(be16(sport), be16(dport)), cat(be16(8 + (int)data.size()), be16(0))), data);
}

inline bytes tcp_hdr(int sport, int dport, uint8_t flags = 0x10) {
    bytes t(20, 0);
    t[0] = uint8_t(sport >> 8), t[1] = uint8_t(sport);
    t[2] = uint8_t(dport >> 8), t[3] = uint8_t(dport);
    t[4] = 0x12, t[5] = 0x34, t[6] = 0x56, t[7] = 0x78;
    t[12] = 0x50;
    t[13] = flags;
    t[14] = 0x20;
    return t;
}

// An echo request (type 8, or 128 for ICMPv6) or reply (0, or 129).
inline bytes icmp_echo(uint8_t type, int id, int seq) {
    return cat(cat(bytes{type, 0, 0, 0}, be16(id)), cat(be16(seq), hx("a1a2a3a4")));
}

// Where a protocol keeps its checksum, or -1.
inline int sum_at(int proto) {
    switch (proto) {
        case 6: return 16;
        case 17: return 6;
        case 1:
        case 58: return 2;
        default: return -1;
    }
}

// The transport checksum computed over the whole segment, with the pseudo
// header where the protocol has one (ICMP has none).
inline uint16_t l4_sum(const bytes &ip, size_t l4, int proto, bool v6) {
    bytes seg(ip.begin() + l4, ip.end());
    int at = sum_at(proto);
    if (at < 0 || (size_t)at + 2 > seg.size()) return 0;  // nothing to sum: the test fails visibly
    seg[at] = seg[at + 1] = 0;
    bytes ph;
    if (proto != 1) {
        if (v6) ph = cat(bytes(ip.begin() + 8, ip.begin() + 40), cat(bytes{0, 0}, be16((int)seg.size())));
        else ph = cat(bytes(ip.begin() + 12, ip.begin() + 20), be16((int)seg.size()));
        ph = cat(ph, v6 ? bytes{0, 0, 0, uint8_t(proto)} : bytes{0, uint8_t(proto)});
    }
    bytes all = cat(ph, seg);
    uint16_t c = inet_csum(all.data(), all.size());
    // A UDP sum that comes out as 0 is sent as 0xffff: 0 means none.
    if (proto == 17 && c == 0) c = 0xffff;
    return c;
}

inline void put_sum(bytes &ip, size_t l4, int proto, bool v6) {
    uint16_t c = l4_sum(ip, l4, proto, v6);
    ip[l4 + sum_at(proto)] = uint8_t(c >> 8);
    ip[l4 + sum_at(proto) + 1] = uint8_t(c);
}

// ------------------------------------------------------------ IP packets

inline void ip4_hsum(bytes &ip) {
    ip[10] = ip[11] = 0;
    uint16_t c = inet_csum(ip.data(), 20);
    ip[10] = uint8_t(c >> 8);
    ip[11] = uint8_t(c);
}

// IPv4 with every checksum right.
inline bytes ip4(const std::string &src, const std::string &dst, int proto, const bytes &seg, int ttl = 64) {
    bytes ip = ipv4(src, dst, uint8_t(proto), uint8_t(ttl), seg);
    if (sum_at(proto) >= 0) put_sum(ip, 20, proto, false);
    return ip;
}

inline bytes ip6(const std::string &src, const std::string &dst, int proto, const bytes &seg, int hlim = 64) {
    bytes ip = ipv6(src, dst, uint8_t(proto), uint8_t(hlim), seg);
    if (sum_at(proto) >= 0) put_sum(ip, 40, proto, true);
    return ip;
}

inline bytes ttl4(bytes ip, int ttl) {
    ip[8] = uint8_t(ttl);
    ip4_hsum(ip);
    return ip;
}

inline bytes hlim6(bytes ip, int h) {
    ip[7] = uint8_t(h);
    return ip;
}

// The IPv4 header with the more-fragments bit set (offset 0).
inline bytes frag4(bytes ip) {
    ip[6] |= 0x20;
    ip4_hsum(ip);
    return ip;
}

inline bytes in4(const bytes &ip) { return eth(kHostMac, kPeerMac, 0x0800, ip); }
inline bytes in6(const bytes &ip) { return eth(kHostMac, kPeerMac, 0x86dd, ip); }
// As forwarded to next hop 100/101, with the TTL decremented.
inline bytes fwd4(const bytes &ip) { return eth(kNbrMac, kOurMac, 0x0800, ttl4(ip, ip[8] - 1)); }
inline bytes fwd6(const bytes &ip) { return eth(kNbrMac, kOurMac, 0x86dd, hlim6(ip, ip[7] - 1)); }
// As forwarded to next hop 200/201.
inline bytes back4(const bytes &ip) { return eth(kBackMac, kOurMac, 0x0800, ttl4(ip, ip[8] - 1)); }

// A frame punted from port: the port header in front of the frame.
inline bytes punted(int port, const bytes &frame) {
    return cat(bytes{uint8_t(port >> 24), uint8_t(port >> 16), uint8_t(port >> 8), uint8_t(port)}, frame);
}

// ------------------------------------------------------------ records

inline port2vrf_entry *port_rec(int port) { return table_get1<port2vrf_entry>(&port2vrf_table, port); }
inline vrf2rib_entry *vrf4(int v) { return table_get1<vrf2rib_entry>(&vrf2rib4_table, v); }
inline vrf2rib_entry *vrf6(int v) { return table_get1<vrf2rib_entry>(&vrf2rib6_table, v); }

template <class E>
inline E *rule(table_head &t, int seq) {
    return table_get1<E>(&t, seq);
}

inline policer_entry *policer(int vrf, int dir, int meter) {
    int32_t k[3] = {vrf, dir, meter};
    return table_get<policer_entry>(&policer_table, k);
}

// The statistics thread's 100 ms refill of every policer.
inline void refill() { table_walk(&policer_table, doStatRound_policer, 0); }

inline uint32_t a4(const char *s) {
    in_addr a;
    inet_pton(AF_INET, s, &a);
    return ntohl(a.s_addr);
}

inline int64_t drops(int port = 1) { return ifaceStat[port]->dropPackets; }

// ------------------------------------------------------------ one step

// A packet placed in the test context's buffer as received on port, with
// the parse the forwarding path would make (done here independently).
struct stepPkt4 {
    pktState ps;
    ip4Info ip;
};

inline stepPkt4 place4(const bytes &ipPkt, int port = 1, int sgt = 0) {
    packetContext *c = th_ctx();
    bytes f = in4(ipPkt);
    memcpy(c->packetBuf + QX_HEADROOM, f.data(), f.size());
    stepPkt4 s;
    memset(&s, 0, sizeof s);
    s.ps.port = port;
    s.ps.pos = QX_HEADROOM + 12;
    s.ps.size = (int)f.size();
    s.ps.len = (int)f.size();
    ip4Info &ip = s.ip;
    ip.ip = QX_HEADROOM + 14;
    ip.l4 = ip.ip + 4 * (ipPkt[0] & 15);
    ip.proto = ipPkt[9];
    ip.frag = (ipPkt[6] & 0x3f) || ipPkt[7];
    ip.len = (ipPkt[2] << 8) | ipPkt[3];
    ip.bytes = s.ps.size;
    acl4_entry &k = ip.key;
    k.srcAddr = (uint32_t(ipPkt[12]) << 24) | (ipPkt[13] << 16) | (ipPkt[14] << 8) | ipPkt[15];
    k.dstAddr = (uint32_t(ipPkt[16]) << 24) | (ipPkt[17] << 16) | (ipPkt[18] << 8) | ipPkt[19];
    k.proto = ip.proto;
    k.tos = ipPkt[1];
    k.flow = (ipPkt[4] << 8) | ipPkt[5];
    k.sgt = sgt;
    size_t l4 = ip.l4 - ip.ip;
    if (ip.proto == 6 || ip.proto == 17) {
        k.srcPort = (ipPkt[l4] << 8) | ipPkt[l4 + 1];
        k.dstPort = (ipPkt[l4 + 2] << 8) | ipPkt[l4 + 3];
    } else if (ip.proto == 1) {
        k.srcPort = k.dstPort = (ipPkt[l4 + 4] << 8) | ipPkt[l4 + 5];
    }
    return s;
}

// The IP packet as it now stands in the context's buffer.
inline bytes placed_ip(const stepPkt4 &s) {
    unsigned char *b = th_ctx()->packetBuf;
    return bytes(b + s.ip.ip, b + QX_HEADROOM + s.ps.size);
}

// ------------------------------------------------------------ fixture

class PolicyNet : public ::testing::Test {
protected:
    void SetUp() override {
        th_setup(4, 3);
        th_cmd("portvrf add 1 5");
        th_cmd("portvrf add 2 5");
        th_cmd("neigh4 add 100 10.9.0.2 00:00:00:00:00:02 5 00:00:00:00:00:01 2");
        th_cmd("neigh6 add 101 fe80::2 00:00:00:00:00:02 5 00:00:00:00:00:01 2");
        th_cmd("neigh4 add 200 10.0.0.9 00:00:00:00:00:03 5 00:00:00:00:00:01 1");
        th_cmd("neigh6 add 201 fe80::3 00:00:00:00:00:03 5 00:00:00:00:00:01 1");
        th_cmd("route4 add 192.168.0.0 16 100 0 5");
        th_cmd("route6 add 2001:db8:: 32 101 0 5");
        th_cmd("route4 add 10.0.0.0 24 200 0 5");
        th_cmd("route6 add 2001:db9:: 32 201 0 5");
    }
};

}  // namespace pol
