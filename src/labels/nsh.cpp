// NSH service chaining: the service function forwarder. A packet is
// steered by its service path (SPI) and index (SI): the record of the pair
// forwards it with a new path word, or ends the chain here and hands the
// inner packet on.
//
// Base header, 4 bytes: version (2 bits, 0), O (1, must be 0), U (1), TTL
// (6), length in words (6), reserved and MD type (8), next protocol (8).
// Service path header, 4 bytes: SPI (24), SI (8).
#include <cstring>

#include "base/args.h"
#include "base/atomics.h"
#include "base/bytes.h"
#include "base/wire.h"
#include "containers/table.h"
#include "labels/mpls.h"
#include "labels/nsh.h"
#include "routing/forward.h"
#include "routing/neighbours.h"
#include "runtime/counters.h"

namespace {

constexpr int kNshHdr = 8;  // base and service path headers

// Next protocols.
enum : int {
    kNextIp4 = 1,
    kNextIp6 = 2,
    kNextEth = 3,
    kNextMpls = 5,
};

// End of the chain: the inner packet behind the header (its length in
// words at h + 1) is routed in vrf, label-switched, or received again on
// the same port as an Ethernet frame.
int nsh_local(packetContext *ctx, pktState *ps, int h, int vrf) {
    unsigned char *b = ctx->packetBuf;
    const int end = QX_HEADROOM + ps->size;
    int inner = h + 4 * (b[h + 1] & 0x3f);
    if (inner > end) return pkt_dropWhy(DR_SHORT_FRAME);
    int next = b[h + 3];
    switch (next) {
        case kNextIp4:
        case kNextIp6: {
            ps->pos = inner - 2;
            int et = next == kNextIp4 ? kEthIpv4 : kEthIpv6;
            put16(b, ps->pos, (uint32_t)et);
            return et == kEthIpv4 ? route4_rx(ctx, ps, vrf) : route6_rx(ctx, ps, vrf);
        }
        case kNextMpls:
            // Straight into the label walk: the port's MPLS setting is the
            // setting of plain MPLS frames, not of what NSH carries.
            ps->pos = inner - 2;
            put16(b, ps->pos, kEthMpls);
            return mpls_rx(ctx, ps);
        case kNextEth:
            // the inner MAC pair is not used; its ethertype is the frame's
            if (inner + 14 > end) return pkt_dropWhy(DR_SHORT_FRAME);
            ps->pos = inner + 12;
            return PKT_RELOOP;
        default: return PKT_DONE;
    }
}

// From the TTL test on, for a received header and a wrapped one alike.
int nsh_forward(packetContext *ctx, pktState *ps, int h) {
    unsigned char *b = ctx->packetBuf;
    uint32_t word = get16(b, h);
    // TTL 0 or 1: bits 11 to 7 of the first word are all clear.
    if ((word & 0x0f80) == 0) return pkt_puntWhy(DR_TTL_EXPIRED);
    uint32_t path = get32(b, h + 4);
    ctx->hash ^= path;
    int32_t key[2] = {(int32_t)(path >> 8), (int32_t)(path & 0xff)};
    nsh_entry *r = table_get<nsh_entry>(&nsh_table, key);
    if (r == nullptr) return pkt_dropWhy(DR_NO_SERVICE);
    cnt_pair(r, r->packets, r->bytes, ps->len);
    int cmd = ld_rlx(r->cmd);
    if (cmd == kNshLocal) return nsh_local(ctx, ps, h, ld_rlx(r->vrf));
    if (cmd != kNshPort && cmd != kNshNeigh) return pkt_dropWhy(DR_NO_SERVICE);
    int target = ld_rlx(r->target);
    neigh_entry *n = nullptr;
    if (cmd == kNshNeigh) {
        n = neigh_find(target);
        if (n == nullptr) return pkt_dropWhy(DR_NO_NEIGHBOUR);
    }
    // TTL - 1 with the length untouched; the new path word is exactly the
    // record's (the index is the controller's to decrement, not ours).
    put16(b, h, word - 0x40);
    put32(b, h + 4, (uint32_t)ld_rlx(r->next));
    put16(b, h - 2, kEthNsh);
    if (n != nullptr) {
        send2neigh(ctx, n, h - 2, ps->size, kEthNsh);
        return PKT_DONE;
    }
    memcpy(ctx->headerBuf, r->dmac, 6);
    memcpy(ctx->headerBuf + 6, r->smac, 6);
    send2subif(ctx, target, h - 2, ps->size, kEthNsh);
    return PKT_DONE;
}

}  // namespace

int nsh_rx(packetContext *ctx, pktState *ps) {
    int h = ps->pos + 2;
    if (h + kNshHdr > QX_HEADROOM + ps->size) return pkt_dropWhy(DR_SHORT_FRAME);
    // version 0 and O clear: the first byte is at most 0x1f
    if (ctx->packetBuf[h] > 0x1f) return pkt_dropWhy(DR_BAD_HEADER);
    return nsh_forward(ctx, ps, h);
}

int nsh_connect(packetContext *ctx, pktState *ps) {
    unsigned char *b = ctx->packetBuf;
    port2vrf_entry *rec = ps->rec;
    if (rec == nullptr) return pkt_dropWhy(DR_NO_PORT);
    // The received frame whole, its Ethernet header re-created in front of
    // its ethertype, becomes the payload of a new header in the head room.
    memcpy(ctx->headerBuf, b + QX_HEADROOM, 12);
    int q = ps->pos;
    memmove(b + q - 12, ctx->headerBuf, 12);
    int h = q - 12 - kNshHdr;
    // version 0, TTL 63, length 2 words, MD type 2, next protocol Ethernet
    put32(b, h, 0x0fc20203);
    put32(b, h + 4, ((uint32_t)ld_rlx(rec->connArg1) << 8) | ((uint32_t)ld_rlx(rec->connArg2) & 0xff));
    ps->pos = h - 2;
    put16(b, ps->pos, kEthNsh);
    return nsh_forward(ctx, ps, h);
}
