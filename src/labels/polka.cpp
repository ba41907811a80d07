// PolKA source routing. The 128-bit route identifier of the header is a
// polynomial over GF(2); its remainder modulo this node's polynomial (one
// per receiving port) names the output: an index record of the port's VRF,
// a set of them (multicast), or 0 for the end of the path.
//
// Header, 20 bytes after the ethertype 0x8842: version (0 unicast, else
// multicast), TTL, next protocol (an ethertype), route identifier.
#include <cstring>

#include "base/args.h"
#include "base/atomics.h"
#include "base/bytes.h"
#include "base/wire.h"
#include "containers/table.h"
#include "labels/polka.h"
#include "pipeline/handoff.h"
#include "routing/neighbours.h"
#include "routing/vrf.h"
#include "runtime/counters.h"

namespace {

constexpr int kPolkaHdr = 20;
constexpr int kRouteId = 4;     // offset of the route identifier
constexpr int kMaxCopies = 15;  // bits 1 to 15 of a 16-bit remainder

// The route identifier modulo the node polynomial: the first 14 bytes run
// through the table-driven CRC-16, the last two are added in as they are.
// Table words are read one by one from the one polynomial record looked
// up (a replacement is a new record), never outside the table.
uint32_t polka_remainder(polkaPoly_entry *poly, const unsigned char *id) {
    uint32_t c = 0;
    for (int i = 0; i < 14; i++) c = ((c << 8) & 0xffff) ^ ld_rlx(poly->table[((c >> 8) ^ id[i]) & 0xff]);
    return (c ^ ((uint32_t)id[14] << 8 | id[15])) & 0xffff;
}

// One copy per index record whose position in key order has its bit set
// in r (position i answers to bit i + 1), each in a fresh buffer. The
// table is looked at once: one published list in key order.
void polka_copies(packetContext *ctx, pktState *ps, vrf2rib_entry *vrf, int h, uint32_t r) {
    table_list v = table_ordered(&vrf->polka);
    const int at = h - 2;  // the ethertype field
    for (int i = 0; i < kMaxCopies && i < v.count; i++) {
        if ((r & (2u << i)) == 0) continue;
        packetContext child;
        if (shiftContext(&child, ctx) != 0) return;
        polka_entry *idx = static_cast<polka_entry *>(v.rec[i]);
        cnt_pair(idx, idx->packets, idx->bytes, ps->len);
        neigh_entry *n = neigh_find(ld_rlx(idx->nexthop));
        if (n != nullptr) {
            // The copy keeps the frame's place in its buffer, so it has the
            // same head room and the same window.
            memcpy(child.packetBuf + at, ctx->packetBuf + at, pkt_left(at, ps->size));
            send2neigh(&child, n, at, ps->size, kEthPolka);
        }
        unshiftContext(&child, ctx);
    }
}

}  // namespace

int polka_rx(packetContext *ctx, pktState *ps) {
    unsigned char *b = ctx->packetBuf;
    int h = ps->pos + 2;
    if (h + kPolkaHdr > QX_HEADROOM + ps->size) return pkt_dropWhy(DR_SHORT_FRAME);
    if (b[h + 1] < 2) return pkt_puntWhy(DR_TTL_EXPIRED);
    b[h + 1]--;
    port2vrf_entry *rec = ps->rec;
    if (rec == nullptr) return pkt_dropWhy(DR_NO_PORT);
    int v = ld_rlx(rec->vrf);
    bool unicast = b[h] == 0;
    vrf2rib_entry *vrf = unicast ? vrf4_find(v) : vrf6_find(v);
    if (vrf == nullptr) return pkt_dropWhy(DR_NO_VRF);
    polkaPoly_entry *poly = table_get1<polkaPoly_entry>(unicast ? &polkaPoly_table : &mpolkaPoly_table, ps->port);
    if (poly == nullptr) return pkt_dropWhy(DR_NO_SERVICE);
    uint32_t r = polka_remainder(poly, b + h + kRouteId);
    if (unicast && r != 0) {
        polka_entry *idx = table_get1<polka_entry>(&vrf->polka, (int32_t)r);
        if (idx == nullptr) return pkt_dropWhy(DR_NO_ROUTE);
        cnt_pair(idx, idx->packets, idx->bytes, ps->len);
        neigh_entry *n = neigh_find(ld_rlx(idx->nexthop));
        if (n == nullptr) return pkt_dropWhy(DR_NO_NEIGHBOUR);
        put16(b, h - 2, kEthPolka);
        send2neigh(ctx, n, h - 2, ps->size, kEthPolka);
        return PKT_DONE;
    }
    if (!unicast) {
        polka_copies(ctx, ps, vrf, h, r);
        if ((r & 1) == 0) return PKT_DONE;
    }
    // The path ends here: what the header carried is received again, from
    // the ethertype on (another PolKA header repeats all of this).
    int next = (int)get16(b, h + 2);
    ps->pos = h + kPolkaHdr - 2;
    put16(b, ps->pos, (uint32_t)next);
    return PKT_DISPATCH;
}

int polka_push(packetContext *ctx, pktState *ps, int nexthop, const uint32_t *routeid, int multicast, int ttl,
               int ethtyp) {
    neigh_entry *n = neigh_find(nexthop);
    if (n == nullptr) return pkt_dropWhy(DR_NO_NEIGHBOUR);
    unsigned char *b = ctx->packetBuf;
    int h = ps->pos + 2 - kPolkaHdr;
    b[h] = multicast ? 1 : 0;
    b[h + 1] = (unsigned char)ttl;
    put16(b, h + 2, (uint32_t)ethtyp);
    // The route may be rewritten under us: each word is read once, whole.
    for (int i = 0; i < 4; i++) {
        uint32_t &w = const_cast<uint32_t &>(routeid[i]);
        put32(b, h + kRouteId + 4 * i, ld_rlx(w));
    }
    put16(b, h - 2, kEthPolka);
    send2neigh(ctx, n, h - 2, ps->size, kEthPolka);
    return PKT_DONE;
}
