// BIER over MPLS: BIER labels (kLabBier; their commands in bier_cmd.cpp), and the
// multicast routes that impose a BIER header at the domain's ingress (the
// header itself is written by the replication engine).
#include <cstring>

#include "base/args.h"
#include "base/atomics.h"
#include "base/bytes.h"
#include "base/wire.h"
#include "containers/table.h"
#include "labels/mpls.h"
#include "multicast/records.h"
#include "routing/forward.h"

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
    int next = hdr + kBierLen;  // first byte after the bit string
    switch (proto) {
        case kBierMplsDown:
        case kBierMplsUp: ps->pos = next - 2; return PKT_CONT;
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
        default: return pkt_dropWhy(DR_UNKNOWN_LABEL);
    }
}
