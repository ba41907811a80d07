// IP tunnels: the commands (tunnels_cmd.cpp) that configure both halves of a tunnel (the
// encapsulating neighbour and the tunnel record of the underlay VRF) and
// the termination step of local delivery, which strips the outer headers
// and runs the inner packet through the ingress pipeline again on the
// tunnel's interface.
#include <cstring>
#include <vector>

#include "base/args.h"
#include "base/atomics.h"
#include "base/bytes.h"
#include "containers/table.h"
#include "routing/neighbours.h"
#include "routing/protomap.h"
#include "routing/tunnel.h"
#include "routing/tunrec.h"
#include "routing/vrf.h"
#include "runtime/counters.h"

namespace {

// Strip what the PPP protocol field at ppp says: control protocols go to
// the controller, bridged Ethernet continues after its bridging header.
int ppp_term(const unsigned char *b, int ppp, int end, int *s, int *e) {
    if (ppp + 2 > end) return pkt_dropWhy(DR_SHORT_FRAME);
    if (ppp_is_control(b, ppp)) return PKT_PUNT;
    int proto = (int)get16(b, ppp);
    int et = ethtyp_of_ppp(proto);
    if (et < 0) return pkt_dropWhy(DR_UNKNOWN_ETHERTYPE);
    *s = ppp;
    if (proto == kPppBridged) {
        *s = ppp + 2;
        if (*s + 2 > end) return pkt_dropWhy(DR_SHORT_FRAME);
    }
    *e = et;
    return PKT_CONT;
}

// The version nibble of an inner IP packet.
int ip_ethtyp(int version) {
    if (version == 4) return kEthIpv4;
    if (version == 6) return kEthIpv6;
    return -1;
}

}  // namespace

// t is the first byte after the outer IP header (and an IPv6 fragment
// header). Each kind names the new ethertype e and the position s of the
// two bytes that will hold it; every byte read or written is checked
// against the frame's end first. A punt or a drop leaves the outer packet
// as it is. The kinds that carry an Ethernet frame (VXLAN, Ethernet in UDP,
// EtherIP, EoIP, Ethernet in IP) are the way back of bridge tunnel
// members, whose way out is bridge_tunnel_out.
int tunnel_strip(packetContext *ctx, pktState *ps, int t, int cmd, int proto, int aclport) {
    unsigned char *b = ctx->packetBuf;
    int end = QX_HEADROOM + ps->size;
    int s = 0, e = kEthTeb;
    switch (cmd) {
        case kTunGre:  // protocol type after the flags; options are not supported
            s = t + 2;
            if (s + 2 > end) return pkt_dropWhy(DR_SHORT_FRAME);
            e = (int)get16(b, s);
            break;
        case kTunL2tp: {  // UDP, then L2TP with a 10-byte data header
            if (t + 9 > end) return pkt_dropWhy(DR_SHORT_FRAME);
            if (b[t + 8] & 0x80) return PKT_PUNT;  // control message
            int v = ppp_term(b, t + 18, end, &s, &e);
            if (v != PKT_CONT) return v;
            break;
        }
        case kTunVxlan:  // over the VXLAN header's last two bytes; sent by bridge_tunnel_out
            s = t + 14;
            break;
        case kTunIpip:
            e = ethtyp_of_ipproto(proto);
            if (e < 0) return pkt_dropWhy(DR_UNKNOWN_ETHERTYPE);
            s = t - 2;
            break;
        case kTunEtherip: s = t; break;
        case kTunEthUdp:  // over the UDP checksum
            s = t + 6;
            break;
        case kTunAmt:
            if (t + 9 > end) return pkt_dropWhy(DR_SHORT_FRAME);
            if (b[t + 8] != kAmtMcastData) return PKT_PUNT;
            if (t + 11 > end) return pkt_dropWhy(DR_SHORT_FRAME);
            e = ip_ethtyp(b[t + 10] >> 4);
            if (e < 0) return pkt_dropWhy(DR_UNKNOWN_ETHERTYPE);
            s = t + 8;
            break;
        case kTunGtp:  // UDP, 8-byte GTP header, the packet
            if (t + 17 > end) return pkt_dropWhy(DR_SHORT_FRAME);
            e = ip_ethtyp(b[t + 16] >> 4);
            if (e < 0) return pkt_dropWhy(DR_UNKNOWN_ETHERTYPE);
            s = t + 14;
            break;
        case kTunL2tp3: {  // session id, then PPP
            int v = ppp_term(b, t + 4, end, &s, &e);
            if (v != PKT_CONT) return v;
            break;
        }
        case kTunTmux: {  // only the first segment goes on
            if (t + 2 > end) return pkt_dropWhy(DR_SHORT_FRAME);
            int len = (int)get16(b, t);
            if (len < 4 || len > end - t) return pkt_dropWhy(DR_BAD_HEADER);
            e = ethtyp_of_ipproto(b[t + 2]);
            if (e < 0) return pkt_dropWhy(DR_UNKNOWN_ETHERTYPE);
            end = t + len;
            s = t + 2;
            break;
        }
        case kTunEoip: {  // GRE 0x6400 with a length; cut to the carried frame
            if (t + 8 > end) return pkt_dropWhy(DR_SHORT_FRAME);
            if (get16(b, t + 2) != kEthEoip) return pkt_dropWhy(DR_BAD_HEADER);
            int len = (int)get16(b, t + 4);
            if (len > end - (t + 8)) return pkt_dropWhy(DR_SHORT_FRAME);
            end = t + 8 + len;
            s = t + 6;
            break;
        }
        case kTunEthIp:  // over the outer header's last two bytes
            s = t - 2;
            break;
        default: return pkt_dropWhy(DR_NO_TUNNEL);
    }
    if (s + 2 > end) return pkt_dropWhy(DR_SHORT_FRAME);
    put16(b, s, (uint32_t)e);
    ps->port = aclport;
    ps->pos = s;
    ps->size = end - QX_HEADROOM;
    return PKT_RELOOP;
}

namespace {

void tun_key(tun4_entry &k, const ip4Info &ip) {
    k.srcPort = ip.key.srcPort;
    k.dstPort = ip.key.dstPort;
    k.srcAddr = ip.key.srcAddr;
    k.dstAddr = ip.key.dstAddr;
    k.proto = ip.proto;
}

void tun_key(tun6_entry &k, const ip6Info &ip) {
    k.srcPort = ip.key.srcPort;
    k.dstPort = ip.key.dstPort;
    memcpy(k.srcAddr, ip.key.srcAddr, sizeof k.srcAddr);
    memcpy(k.dstAddr, ip.key.dstAddr, sizeof k.dstAddr);
    k.proto = ip.proto;
}

// A UDP frame no record matches on the full pair: a VXLAN or
// Ethernet-in-UDP member of the same addresses and local port, whatever
// the source port. Only member kinds are found this way, so every other
// tunnel keeps its exact match.
template <class R>
[[gnu::noinline]] R *tunnel_anySport(table_head *tab, R &key) {
    key.srcPort = 0;
    R *a = table_get<R>(tab, &key);
    if (a == nullptr) return nullptr;
    int c = ld_rlx(a->cmd);
    if (member_udp(c)) return a;  // a member whose remote port is 0
    if (c != kTunAnySport) return nullptr;
    key.srcPort = ld_rlx(a->nexthop);
    R *t = table_get<R>(tab, &key);
    return t != nullptr && member_udp(ld_rlx(t->cmd)) ? t : nullptr;
}

template <class R, class I>
int tunnel_term(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, I *ip) {
    R key;
    memset(&key, 0, sizeof key);
    tun_key(key, *ip);
    R *t = table_get<R>(&vrf->tunnels, &key);
    if (t == nullptr) {
        if (ip->proto != kProtoUdp) return PKT_CONT;
        t = tunnel_anySport<R>(&vrf->tunnels, key);
        if (t == nullptr) return PKT_CONT;
    }
    // The data plane does not reassemble.
    if (ip->frag) return pkt_puntWhy(DR_FRAGMENT);
    cnt_pair(t, t->packets, t->bytes, ps->size);
    // Each field is read once, all of them from this one record.
    return tunnel_strip(ctx, ps, ip->l4, ld_rlx(t->cmd), ld_rlx(t->proto), ld_rlx(t->aclport));
}

}  // namespace

int tunnel4_term(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, ip4Info *ip) {
    return tunnel_term<tun4_entry>(ctx, ps, vrf, ip);
}

int tunnel6_term(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, ip6Info *ip) {
    return tunnel_term<tun6_entry>(ctx, ps, vrf, ip);
}
