// MPLS: the label walk over frames that arrive labelled (the commands that
// install the local labels it switches by are in mpls_cmd.cpp).
//
// Every rewrite happens in place in the receive buffer; a push uses the
// head room in front of the stack.
#include <cstring>

#include "base/args.h"
#include "base/atomics.h"
#include "base/bytes.h"
#include "base/wire.h"
#include "containers/table.h"
#include "labels/mpls.h"
#include "multicast/records.h"
#include "pipeline/handoff.h"
#include "routing/forward.h"
#include "routing/neighbours.h"
#include "runtime/counters.h"

void *labelDirect[kLabelDirect];

namespace {

constexpr uint32_t kBottom = 0x100;

// The ethertype of the payload under the bottom label, by the record's
// family (not by what the payload looks like); 0 for none.
int family_ethtyp(int ip) {
    if (ip == 4) return kEthIpv4;
    if (ip == 6) return kEthIpv6;
    return 0;
}

// label_toNeigh out of line, for every action but the swap.
int to_neigh(packetContext *ctx, pktState *ps, int nexthop, int pos, int ethtyp) {
    return label_toNeigh(ctx, ps, nexthop, pos, ethtyp);
}

// The bottom label was local: the IP packet behind it is routed in the
// record's VRF. Its header is not touched here; routing handles its TTL.
int deliver(packetContext *ctx, pktState *ps, int p, int ip, int vrf) {
    int et = family_ethtyp(ip);
    if (et == 0) return pkt_dropWhy(DR_BAD_HEADER);
    ps->pos = p + 2;
    put16(ctx->packetBuf, ps->pos, (uint32_t)et);
    return et == kEthIpv4 ? route4_rx(ctx, ps, vrf) : route6_rx(ctx, ps, vrf);
}

// Ethernet pseudowires (no control word): the inner frame's MAC pair and
// ethertype follow the label at p.
int pseudowire(packetContext *ctx, pktState *ps, int cmd, int port, int p) {
    unsigned char *b = ctx->packetBuf;
    if (p + 18 > QX_HEADROOM + ps->size) return pkt_dropWhy(DR_SHORT_FRAME);
    memcpy(ctx->headerBuf, b + p + 4, 12);
    int q = p + 16;  // the inner ethertype
    switch (cmd) {
        case kLabPwPort: send2subif(ctx, port, q, ps->size, kEthMpls); return PKT_DONE;
        case kLabPwBridge:
            ps->pos = q;
            QX_TRACE(trace_bridge(port));
            return bridge_rx(ctx, ps, port, false);
        default:
            // The inner addresses also go over the received ones, so that a
            // punt further on shows the frame the head-end port received.
            memmove(b + QX_HEADROOM, b + p + 4, 12);
            ps->port = port;
            ps->pos = q;
            return PKT_RELOOP;
    }
}

}  // namespace

int mpls_act(packetContext *ctx, pktState *ps, labelHit h, int cmd) {
    unsigned char *b = ctx->packetBuf;
    const int end = QX_HEADROOM + ps->size;
    for (bool first = true;; first = false) {
        if (!first) {
            QX_STEP(label_read(ctx, ps, &h));
            cmd = ld_acq(h.r->cmd);  // as mpls_rxInline reads it
        }
        mpls_entry *r = h.r;
        int p = h.p;
        uint32_t e = h.e;
        uint32_t ttl = e & 0xff;
        uint32_t t = ttl - 1;
        uint32_t k = e & 0xf00;  // traffic class and S in their places
        bool bottom = (e & kBottom) != 0;
        switch (cmd) {
            case kLabSwap: return label_swap(ctx, ps, h);
            case kLabDup: {
                int v = mpls_dup(ctx, ps, r, p, (int)(k | t));
                if (v != PKT_CONT) return v;
                [[fallthrough]];
            }
            case kLabLocal:
                if (bottom) return deliver(ctx, ps, p, ld_rlx(r->ip), ld_rlx(r->vrf));
                if (p + 8 > end) return pkt_dropWhy(DR_SHORT_FRAME);
                // The next entry inherits the received TTL: a local label costs
                // no TTL of its own.
                b[p + 7] = (unsigned char)ttl;
                ps->pos = p + 2;
                put16(b, ps->pos, kEthMpls);
                continue;
            case kLabPop:
                if (bottom) {
                    int et = family_ethtyp(ld_rlx(r->ip));
                    if (et == 0) return pkt_dropWhy(DR_BAD_HEADER);
                    return to_neigh(ctx, ps, ld_rlx(r->nexthop), p + 2, et);
                }
                if (p + 8 > end) return pkt_dropWhy(DR_SHORT_FRAME);
                b[p + 7] = (unsigned char)t;
                return to_neigh(ctx, ps, ld_rlx(r->nexthop), p + 2, kEthMpls);
            case kLabVpn:
                // The VPN label replaces the received one; the transport label
                // goes on top with the received traffic class and S = 0.
                put32(b, p, mpls_word(ld_rlx(r->swap2), false, (int)t) | k);
                put32(b, p - 4, mpls_word(ld_rlx(r->swap), false, (int)t) | (e & 0xe00));
                return to_neigh(ctx, ps, ld_rlx(r->nexthop), p - 6, kEthMpls);
            case kLabPwPort:
            case kLabPwBridge:
            case kLabPwHead: return pseudowire(ctx, ps, cmd, ld_rlx(r->port), p);
            case kLabPunt: return PKT_PUNT;
            case kLabBier: {
                int v = mpls_bier(ctx, ps, r, p, (int)(k | t));
                if (v != PKT_CONT) return v;
                // The next label lies behind the BIER header and bit string.
                put16(b, ps->pos, kEthMpls);
                continue;
            }
            default: return pkt_dropWhy(DR_UNKNOWN_LABEL);
        }
    }
}

int mpls_rx(packetContext *ctx, pktState *ps) { return mpls_rxInline(ctx, ps); }
