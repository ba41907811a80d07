// Bridge tunnel members: remote stations of a bridge reached through an IP
// tunnel that carries the whole Ethernet frame (VXLAN, Ethernet in UDP,
// EtherIP, EoIP, Ethernet directly in IP). The way out builds the headers
// here; the way back is an ordinary tunnel termination (tunnel_strip) on
// the member's virtual port, which the controller puts into the bridge.
#include <cstring>

#include "base/args.h"
#include "l2/bridge.h"
#include "routing/neighbours.h"
#include "routing/outer.h"
#include "routing/tunnel.h"
#include "routing/tunrec.h"
#include "routing/vrf.h"

namespace {

// What a trace calls each member, from kStationTunnelFirst on.
const char *const kMemberName[] = {"vxlan", "ethernet-udp", "ethernet-ip", "etherip", "eoip"};
static_assert(sizeof kMemberName / sizeof *kMemberName == kStationTunnelLast - kStationTunnelFirst + 1);

const char *member_name(int cmd) {
    return cmd >= kStationTunnelFirst && cmd <= kStationTunnelLast ? kMemberName[cmd - kStationTunnelFirst] : "?";
}

// The most written in front of the Ethernet frame: VXLAN, UDP, IPv6 and
// the ethertype.
constexpr int kMemberRoom = 8 + kUdpHdr + kIp6Hdr + 2;

}  // namespace

int bridge_tunnel_out(packetContext *ctx, pktState *ps, bridge_entry *dst) {
    neigh_entry *n = neigh_find(ld_rlx(dst->nexthop));
    if (n == nullptr) return pkt_dropWhy(DR_NO_NEIGHBOUR);
    QX_TRACE(trace_encap(member_name(ld_rlx(dst->cmd)), ld_rlx(dst->instance)));
    unsigned char *b = ctx->packetBuf;
    int size = ps->size;
    int start = ps->pos - 12;  // the re-created destination MAC
    if (start < kMemberRoom || ps->pos + 2 > QX_HEADROOM + size) return pkt_dropWhy(DR_EGRESS_ROOM);
    uint32_t inst = (uint32_t)ld_rlx(dst->instance);
    int sport = ld_rlx(dst->srcPort);
    int dport = ld_rlx(dst->dstPort);
    int proto;
    switch (ld_rlx(dst->cmd)) {
        case kStationVxlan:  // back through tunnel_strip's kTunVxlan
            start -= 8;
            put32(b, start, 0x08000000);  // flags: VNI valid
            put32(b, start + 4, (inst & 0xffffff) << 8);
            start = udp_push(b, start, size, sport, dport);
            proto = kProtoUdp;
            break;
        case kStationEthUdp:
            start = udp_push(b, start, size, sport, dport);
            proto = kProtoUdp;
            break;
        case kStationEthIp: proto = kProtoEthernet; break;
        case kStationEtherip:
            start -= 2;
            put16(b, start, 0x3000);  // version 3
            proto = kProtoEtherip;
            break;
        case kStationEoip: {
            int frame = pkt_left(start, size);
            start -= 8;
            put32(b, start, 0x20010000 | kEthEoip);  // GRE with key bit, version 1
            put16(b, start + 4, (uint32_t)frame);
            // the tunnel id is the one field this header keeps little-endian
            b[start + 6] = (unsigned char)inst;
            b[start + 7] = (unsigned char)(inst >> 8);
            proto = kProtoGre;
            break;
        }
        default: return pkt_dropWhy(DR_NO_ENCAP);
    }
    uint32_t src[4], dstAddr[4];
    addr_load(src, dst->srcAddr, 4);
    addr_load(dstAddr, dst->dstAddr, 4);
    int ethtyp = 0;
    int pos = outer_push(b, start, size, ld_rlx(dst->ipver), proto, src, dstAddr, &ethtyp);
    send2neigh(ctx, n, pos, size, ethtyp);
    return PKT_DONE;
}
