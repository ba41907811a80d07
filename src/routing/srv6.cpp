// Segment routing over IPv6 in its plain form: a route that wraps the
// packet in an outer IPv6 header addressed to a segment identifier, and
// segment identifiers of this router that unwrap it again into a VRF or a
// bridge. No segment routing header is written or read.
#include <cstring>

#include "base/args.h"
#include "pipeline/handoff.h"
#include "routing/forward.h"
#include "routing/neighbours.h"
#include "routing/outer.h"
#include "routing/protomap.h"
#include "routing/tunnel.h"
#include "routing/vrf.h"

namespace {

// kRouteSrv6: the outer header carries the segment as both source and
// destination.
template <class R>
int srv6_encap(packetContext *ctx, pktState *ps, R *route, int ip, int nh) {
    neigh_entry *n = neigh_find(ld_rlx(route->nexthop));
    if (n == nullptr) return pkt_dropWhy(DR_NO_NEIGHBOUR);
    QX_TRACE(trace_encap("srv6", n->id));
    uint32_t seg[4];
    addr_load(seg, route->segment, 4);
    // the outer header and its ethertype go into the head room
    if (ip < kIp6Hdr + 2) return pkt_dropWhy(DR_EGRESS_ROOM);
    unsigned char *b = ctx->packetBuf;
    int h = ip6_push(b, ip, ps->size, nh, seg, seg);
    put16(b, h - 2, kEthIpv6);
    send2neigh(ctx, n, h - 2, ps->size, kEthIpv6);
    return PKT_DONE;
}

// An endpoint hands the inner packet back to routing by a call, not by
// the layer loop, so it would nest once per outer header: a packet of
// headers to our own segments could run a packet thread out of stack. The
// inner packet must start within the reach the layer loop allows for
// consumed headers.
constexpr int kEndpointMaxPos = kPktMaxPos;

}  // namespace

int srv6_route4(packetContext *ctx, pktState *ps, vrf2rib_entry *, route4_entry *route, ip4Info *ip) {
    if (ld_rlx(route->cmd) != kRouteSrv6) return pkt_dropWhy(DR_NULL_ROUTE);
    return srv6_encap(ctx, ps, route, ip->ip, kProtoIpv4);
}

// The endpoints read the bytes after the outer header as the action says,
// whatever its next-header value claims.
int srv6_route6(packetContext *ctx, pktState *ps, vrf2rib_entry *, route6_entry *route, ip6Info *ip) {
    int target = (int)ld_rlx(route->segment[0]);
    int t = ip->l4;
    int cmd = ld_rlx(route->cmd);
    if (cmd != kRouteSrv6 && t - 2 > kEndpointMaxPos) return pkt_dropWhy(DR_BAD_HEADER);
    switch (cmd) {
        case kRouteSrv6: return srv6_encap(ctx, ps, route, ip->ip, kProtoIpv6);
        case kRouteEndDt4: ps->pos = t - 2; return route4_rx(ctx, ps, target);
        case kRouteEndDt6: ps->pos = t - 2; return route6_rx(ctx, ps, target);
        case kRouteEndDx2:
            // the inner MAC pair and its ethertype
            if (t + 14 > QX_HEADROOM + ps->size) return pkt_dropWhy(DR_SHORT_FRAME);
            memcpy(ctx->headerBuf, ctx->packetBuf + t, 12);
            ps->pos = t + 12;
            QX_TRACE(trace_bridge(target));
            return bridge_rx(ctx, ps, target, false);
        default: return pkt_dropWhy(DR_NO_SERVICE);
    }
}
