// BIER over MPLS: BIER labels (kLabBier), their commands, and the
// multicast routes that impose a BIER header at the domain's ingress (the
// header itself is written by the replication engine).
#include <cstring>

#include "containers/table.h"
#include "base/args.h"
#include "labels/mpls.h"
#include "multicast/records.h"
#include "routing/forward.h"
#include "base/atomics.h"
#include "base/bytes.h"
#include "base/wire.h"

// lpos: the BIER label entry; the BIER header follows it, then the bit
// string (first byte = highest bit positions), then the payload.
int mpls_bier(packetContext *ctx, pktState *ps, mpls_entry *lab, int lpos, int d) {
    unsigned char *b = ctx->packetBuf;
    int hdr = lpos + 4;
    if ((d & kMplsBottom) == 0) return pkt_dropWhy(DR_BAD_HEADER);
    // Only 256-bit strings are handled, whatever the length code says; the
    // whole header and string must be in the frame before any of it is read.
    if (pkt_left(hdr, ps->size) < kBierLen) return pkt_dropWhy(DR_SHORT_FRAME);
    if (b[hdr] != kBierFirst) return pkt_dropWhy(DR_BAD_HEADER);

    doFlood(ctx, &lab->flood, hdr, ps->size, kEthMpls, d);

    // Local delivery works on the received buffer: its string is cut to the
    // bits this router delivers itself (after the copies were made).
    uint32_t any = 0;
    for (int i = 0; i < 8; i++) {
        uint32_t w = get32(b, hdr + 8 + 4 * i) & ld_rlx(lab->bierMask[i]);
        put32(b, hdr + 8 + 4 * i, w);
        any |= w;
    }
    if (any == 0) return PKT_DONE;

    int proto = b[hdr + 5] & 0x3f;
    int next = hdr + kBierLen;   // first byte after the bit string
    switch (proto) {
    case kBierMplsDown:
    case kBierMplsUp:
        ps->pos = next - 2;
        return PKT_CONT;
    case kBierIpv4:
        // The two bytes in front of the IP header carry its ethertype, as
        // everywhere else in the pipeline (a punt shows them).
        ps->pos = next - 2;
        put16(b, ps->pos, kEthIpv4);
        return route4_rx(ctx, ps, ld_rlx(lab->vrf));
    case kBierIpv6:
        ps->pos = next - 2;
        put16(b, ps->pos, kEthIpv6);
        return route6_rx(ctx, ps, ld_rlx(lab->vrf));
    default:
        return pkt_dropWhy(DR_UNKNOWN_LABEL);
    }
}

// ------------------------------------------------------------ commands

static int bierlabel(char **arg, int del, int family) {
    mpls_entry *r = mlabel_touch(arg, kLabBier, family);
    flood_entry f{};
    f.type = kFloodBierLabel;
    f.target = arg_int(arg[7]);
    f.label = arg_int(arg[8]);
    arg_bits(arg, 9, f.bits);
    flood_set(&r->flood, &f, del);
    return 0;
}

static int bierlabloc(char **arg, int del, int family) {
    if (del) {
        // The whole label goes, its replication list with it.
        mpls_entry r{};
        r.label = arg_int(arg[4]);
        mpls_write(&r, 1);
        return 0;
    }
    mpls_entry *r = mlabel_touch(arg, kLabBier, family);
    // Rewritten word by word in place: a packet may meet a mask that is
    // partly old and partly new, which only moves one delivery decision.
    uint32_t mask[8];
    arg_bits(arg, 5, mask);
    if (ld_rlx(r->cmd) == kLabBier) {
        for (int i = 0; i < 8; i++) st_rlx(r->bierMask[i], mask[i]);
        return 0;
    }
    // Another action becomes BIER: mask and action in a new record.
    mpls_entry n;
    mlabel_copy(r, &n);
    memcpy(n.bierMask, mask, sizeof n.bierMask);
    n.cmd = kLabBier;
    table_add(&mpls_table, &n);
    return 0;
}

// Imposition records of a multicast route: BIER, then the IP packet, or
// with vpn BIER, an inner label, then the packet.
static int mbierroute(char **arg, int del, int family, bool vpn) {
    mrouteRef m = mroute_touch(arg, family);
    int t = vpn ? 1 : 0;   // the VPN form has the inner label at token 10
    flood_entry f{};
    f.type = vpn ? kFloodBierVpn : kFloodBier;
    f.target = arg_int(arg[8]);
    f.label = arg_int(arg[9]);
    if (vpn) f.innerLabel = arg_int(arg[10]);
    f.bfir = arg_int(arg[11 + t]);
    f.sub = arg_int(arg[12 + t]);
    arg_bits(arg, 13 + t, f.bits);
    flood_set(m.flood, &f, del);
    return 0;
}

QX_CMD(bierlabel4) { return bierlabel(arg, del, 4); }
QX_CMD(bierlabel6) { return bierlabel(arg, del, 6); }
QX_CMD(bierlabloc4) { return bierlabloc(arg, del, 4); }
QX_CMD(bierlabloc6) { return bierlabloc(arg, del, 6); }
QX_CMD(mbierroute4) { return mbierroute(arg, del, 4, false); }
QX_CMD(mbierroute6) { return mbierroute(arg, del, 6, false); }
QX_CMD(mbiervpnrou4) { return mbierroute(arg, del, 4, true); }
QX_CMD(mbiervpnrou6) { return mbierroute(arg, del, 6, true); }
